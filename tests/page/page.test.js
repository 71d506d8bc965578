// The served page in headless Chromium against the real varkel-client (lab broker and v2ray
// node behind it). Account endpoints come from the in-browser stand-in until the client serves
// them; everything else is the real client's answer.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { chromium } = require('playwright-core');
const { Lab } = require('./lab');
const { AccountStandIn } = require('./standin');

const SHOTS = process.env.VARKEL_PAGE_OUT || path.resolve(__dirname, '../../build/test-output/page');
const HOSTILE_NAME = '<img src=x onerror="window.__pwned=1">';
const HOSTILE_FLAG = '<svg xmlns="http://www.w3.org/2000/svg" onload="window.__pwned=2"><rect width="10" height="10"/></svg>';
const SAFE_FLAG = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 3 2"><rect width="3" height="2" fill="#c00"/><script>window.__pwned=3</script></svg>';
const GOOD_FLAG = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 3 2"><rect width="3" height="2" fill="#d00"/></svg>';

let lab, browser, standin;
const outside = [];

function countries() {
  return [
    { id: 2, name: '日本', name_en: 'Japan', code: 'JP', weight: 5, flag_svg: GOOD_FLAG, nodes: [
      { id: 10, name: '东京 VIP', is_vip: 1, available: 1, uuid: '', dynamic: 0, lock: 'vip', load: 10 },
      { id: 11, name: HOSTILE_NAME, is_vip: 0, available: 1, uuid: 'u', load: 30 },
    ] },
    { id: 1, name: '香港', name_en: 'Hong Kong', code: 'HK', weight: 1, flag_svg: HOSTILE_FLAG, nodes: [
      { id: 7, name: '香港 01', is_vip: 0, available: 1, uuid: 'u', load: 20 },
      { id: 8, name: '香港 满载', is_vip: 0, available: 1, uuid: 'u', load: 100 },
      { id: 9, name: '香港 02', is_vip: 0, available: 1, uuid: 'u', load: 99 },
    ] },
    { id: 3, name: '', name_en: '', code: 'ZZ', weight: 9, flag_svg: SAFE_FLAG, nodes: [
      { id: 12, name: '无时长节点', is_vip: 0, available: 1, uuid: '', dynamic: 0, load: null },
    ] },
  ];
}

async function newPage(opts) {
  const ctx = await browser.newContext(Object.assign({ viewport: { width: 420, height: 760 } }, opts || {}));
  const page = await ctx.newPage();
  page.on('request', r => {
    const u = new URL(r.url());
    if (u.protocol !== 'data:' && u.origin !== lab.control) outside.push(r.url());
  });
  page.on('pageerror', e => outside.push('page error: ' + e.message));
  page.on('console', m => { if (/Content.Security.Policy/i.test(m.text())) outside.push('policy: ' + m.text()); });
  await standin.install(ctx);
  return page;
}
async function signedIn(opts) {
  standin.session = 'lab@example.com';
  const page = await newPage(opts);
  await page.goto(lab.control + '/');
  await page.locator('#pg-home').waitFor();
  return page;
}
const toastText = page => page.locator('#toast').textContent();
async function waitToast(page, text) {
  try {
    await page.waitForFunction(t => document.getElementById('toast').textContent === t, text, { timeout: 8000 });
  } catch (e) {
    assert.equal(await page.textContent('#toast'), text, 'toast');
  }
}
async function shot(page, name) {
  fs.mkdirSync(SHOTS, { recursive: true });
  await page.waitForTimeout(250); // the section's fade-in
  await page.screenshot({ path: path.join(SHOTS, name + '.png') });
}

before(async () => {
  lab = new Lab();
  await lab.up();
  standin = new AccountStandIn();
  standin.countries = countries();
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
});
after(async () => {
  if (browser) await browser.close();
  if (lab) await lab.down();
  assert.deepEqual(outside, [], 'the page requested something outside the control origin, threw, or broke its policy');
});

test('served with no-store and a policy that runs only its own code', async () => {
  const r = await fetch(lab.control + '/');
  assert.equal(r.headers.get('cache-control'), 'no-store');
  const csp = r.headers.get('content-security-policy');
  assert.match(csp, /script-src 'sha256-[^']+';/);
  assert.match(csp, /connect-src 'self'/);
  const body = await r.text();
  assert.ok(body.length < 400 * 1024, 'served file under 400 KB');
  assert.doesNotMatch(body, /<script[^>]+src=|<link[^>]+href=|@import|url\(http/i);
});

test('sign-in: validation sends nothing, the backend text shows, remember off forgets the e-mail', async () => {
  standin.session = null;
  const page = await newPage();
  await page.goto(lab.control + '/');
  await page.locator('#pg-login').waitFor();
  // Pre-filled from the client's api_email when nothing is stored.
  assert.equal(await page.inputValue('#li-email'), 'lab@example.com');
  const cases = [
    ['', 'x', '请输入邮箱'],
    ['a@b', 'x', '邮箱格式不正确'],
    ['a b@c.d', 'x', '邮箱格式不正确'],
    ['a@b.c', '', '请输入密码'],
  ];
  for (const [email, pass, err] of cases) {
    const before = standin.calls.filter(c => c.path === '/v1/acct/login').length;
    await page.fill('#li-email', email);
    await page.fill('#li-pass', pass);
    await page.click('#li-btn');
    assert.equal(await page.textContent('#li-err'), err, email + '/' + pass);
    assert.equal(standin.calls.filter(c => c.path === '/v1/acct/login').length, before, 'no request for ' + err);
  }
  await page.fill('#li-email', 'lab@example.com');
  await page.fill('#li-pass', 'wrong-pw');
  await page.click('#li-btn');
  await page.waitForFunction(() => document.getElementById('li-err').textContent === '账号或密码错误');
  await shot(page, 'login-zh-light');

  await page.evaluate(() => localStorage.setItem('vk_email', 'old@example.com'));
  await page.uncheck('#li-remember');
  await page.fill('#li-pass', 'secret-1');
  await page.press('#li-pass', 'Enter');
  await page.locator('#pg-home').waitFor();
  assert.equal(await page.inputValue('#li-pass'), '', 'password field cleared');
  assert.equal(await page.evaluate(() => localStorage.getItem('vk_email')), null);
  const stored = await page.evaluate(() => JSON.stringify(localStorage));
  assert.doesNotMatch(stored, /secret-1/, 'no password in storage');
  assert.equal(await page.textContent('#h-name'), 'lab');
  await page.context().close();
});

test('node chooser: groups by weight, locks, full and nearly full nodes, search, inert server text', async () => {
  const page = await signedIn();
  await page.click('#node-pill');
  await page.locator('#chooser').waitFor();
  await page.locator('.ch-group').first().waitFor();
  const groups = await page.locator('.ch-group').allTextContents();
  assert.deepEqual(groups, ['香港 · 3 个节点', '日本 · 2 个节点', 'ZZ · 1 个节点']);
  await shot(page, 'chooser-zh-light');

  const row = id => page.locator(`.ch-row[data-id="${id}"]`);
  assert.equal(await row('api-8').locator('.st').textContent(), '100%');
  assert.match(await row('api-8').getAttribute('class'), /dim/);
  await row('api-8').click();
  await waitToast(page, '该节点已满载，请选择其他节点');
  assert.equal(await row('api-10').locator('.st').textContent(), '需 VIP');
  await row('api-10').click();
  await waitToast(page, '该节点仅限 VIP 会员使用，请购买VIP会员');
  assert.equal(await row('api-12').locator('.st').textContent(), '无时长');
  await row('api-12').click();
  await waitToast(page, '您已经没有时长，请购买VIP会员');
  assert.equal(await page.locator('#chooser').isVisible(), true, 'refused picks keep the chooser open');

  // Hostile names stay text; the hostile flag is refused (badge), the one with a script becomes
  // an image that runs nothing.
  assert.equal(await row('api-11').locator('.nm').textContent(), HOSTILE_NAME);
  assert.equal(await page.locator('#ch-list img[src="x"]').count(), 0);
  assert.equal(await row('api-7').locator('.flag').textContent(), 'HK');
  assert.equal(await row('api-12').locator('.flag img').count(), 0, 'flag with a script is refused');
  assert.match(await row('api-11').locator('.flag img').getAttribute('src'), /^data:image\/svg\+xml/);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);

  await page.fill('#ch-search', 'hk');
  assert.deepEqual(await page.locator('.ch-row').evaluateAll(rs => rs.map(r => r.dataset.id)), ['api-7', 'api-8', 'api-9']);
  await page.fill('#ch-search', 'nothing-like-this');
  assert.equal(await page.textContent('.ch-empty'), '没有匹配的节点');
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#chooser').isVisible(), false);
  await page.context().close();
});

test('connect through the v2ray node, traffic and timer rise, a refused switch changes nothing, disconnect', async () => {
  const page = await signedIn();
  await page.click('#ring');
  await waitToast(page, '请先选择线路节点');
  await page.locator('.ch-row[data-id="api-7"]').click();
  await waitToast(page, '已选择节点，点击连接');
  assert.equal(await page.textContent('#pill-text'), '香港 01');
  await page.click('#ring');
  await page.waitForFunction(() => document.getElementById('h-state').textContent === '已连接', null, { timeout: 20000 });
  assert.equal((await lab.status()).connected.connected, true);

  const used0 = await page.textContent('#used');
  const t0 = await page.textContent('#h-timer');
  assert.match(t0, /^\d\d:\d\d:\d\d$/);
  assert.equal(await lab.socksGet('http://site.example/'), lab.siteBody);
  await page.waitForFunction(u => document.getElementById('used').textContent !== u, used0, { timeout: 8000 });
  await page.waitForFunction(t => document.getElementById('h-timer').textContent > t, t0, { timeout: 5000 });
  await shot(page, 'home-zh-light');

  // Picking another node while connected: the nearly full node (99) can be picked, and the
  // client's refusal (in direct mode it knows only the node in use until the account service
  // lists nodes) is shown while nothing changes.
  await page.click('#node-pill');
  await page.locator('.ch-row[data-id="api-9"]').click();
  await waitToast(page, '选择失败：node not found: api-9');
  assert.equal(await page.textContent('#pill-text'), '香港 01');
  assert.equal(JSON.parse(fs.readFileSync(lab.cfgPath, 'utf8')).selected_node, 'api-7');
  assert.equal((await lab.status()).connected.connected, true);
  // Picking the selected node only closes the chooser.
  await page.locator('.ch-row[data-id="api-7"]').click();
  assert.equal(await page.locator('#chooser').isVisible(), false);

  await page.click('#ring');
  await page.waitForFunction(() => document.getElementById('h-state').textContent === '未连接', null, { timeout: 10000 });
  assert.equal((await lab.status()).connected.connected, false);
  assert.equal(await page.textContent('#h-timer'), '');
  await page.context().close();
});

test('routing: switches save at once, global mode unelevated opens the administrator dialog', async () => {
  const page = await signedIn();
  await page.click('#route-card');
  await page.locator('#pg-routeset').waitFor();
  await page.waitForFunction(() => document.getElementById('rt-smart').classList.contains('sel'));
  assert.equal(await page.isChecked('#rt-lan'), true);
  await page.click('label:has(#rt-lan)');
  for (let i = 0; i < 50 && (await lab.status()).allow_lan !== false; i++) await page.waitForTimeout(100);
  assert.equal((await lab.status()).allow_lan, false);
  await page.click('label:has(#rt-lan)');
  for (let i = 0; i < 50 && (await lab.status()).allow_lan !== true; i++) await page.waitForTimeout(100);
  assert.equal((await lab.status()).allow_lan, true);
  // The kill switch: off by default and absent from the file until it is turned on.
  assert.equal(await page.isChecked('#rt-block'), false);
  assert.equal('block_outside' in JSON.parse(fs.readFileSync(lab.cfgPath, 'utf8')), false);
  await page.click('label:has(#rt-block)');
  for (let i = 0; i < 50 && (await lab.status()).block_outside !== true; i++) await page.waitForTimeout(100);
  assert.equal((await lab.status()).block_outside, true);
  assert.equal(JSON.parse(fs.readFileSync(lab.cfgPath, 'utf8')).block_outside, true);
  await page.click('label:has(#rt-block)');
  for (let i = 0; i < 50 && (await lab.status()).block_outside !== false; i++) await page.waitForTimeout(100);
  assert.equal((await lab.status()).block_outside, false);
  assert.equal('block_outside' in JSON.parse(fs.readFileSync(lab.cfgPath, 'utf8')), false);

  // UDP: off by default and absent from the file; the switch turns it on in the client and the
  // file, and off again. While it is on, the page says so when the client's line (the broker
  // path) cannot carry UDP.
  assert.equal(await page.isChecked('#rt-udp'), false);
  assert.equal(await page.locator('#rt-udp-blocked').isVisible(), false);
  assert.equal('udp' in JSON.parse(fs.readFileSync(lab.cfgPath, 'utf8')), false);
  await page.click('label:has(#rt-udp)');
  for (let i = 0; i < 50 && (await lab.status()).udp !== true; i++) await page.waitForTimeout(100);
  assert.equal((await lab.status()).udp, true);
  assert.equal(JSON.parse(fs.readFileSync(lab.cfgPath, 'utf8')).udp, true);
  const blocked = (await lab.status()).udp_blocked !== '';
  await page.locator('#rt-udp-blocked').waitFor({ state: blocked ? 'visible' : 'hidden' });
  await page.click('label:has(#rt-udp)');
  for (let i = 0; i < 50 && (await lab.status()).udp !== false; i++) await page.waitForTimeout(100);
  assert.equal((await lab.status()).udp, false);
  await page.locator('#rt-udp-blocked').waitFor({ state: 'hidden' });
  assert.equal('udp' in JSON.parse(fs.readFileSync(lab.cfgPath, 'utf8')), false);

  await page.click('#rt-global');
  await page.locator('#admin-dlg').waitFor();
  assert.equal(await page.locator('#rt-smart').getAttribute('class'), 'row choice sel');
  assert.equal((await lab.status()).mode, 'socks');
  await shot(page, 'admin-zh-light');
  await page.click('#admin-cancel');
  assert.equal(await page.locator('#admin-dlg').isVisible(), false);
  await shot(page, 'routeset-zh-light');
  await page.context().close();
});

test('no polls while hidden, one at once when shown again', async () => {
  const page = await signedIn();
  let polls = 0;
  page.on('request', r => { if (r.url().endsWith('/v1/status')) polls++; });
  await page.evaluate(() => {
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => true });
    document.dispatchEvent(new Event('visibilitychange'));
  });
  await page.waitForTimeout(300); // a poll already in flight may finish
  polls = 0;
  await page.waitForTimeout(3500);
  assert.equal(polls, 0, 'no status request while hidden');
  await page.evaluate(() => {
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => false });
    document.dispatchEvent(new Event('visibilitychange'));
  });
  await page.waitForTimeout(200);
  assert.equal(polls, 1, 'one status request as soon as shown');
  await page.context().close();
});

test('the client restarts: the page waits silently, then reloads once it is served again', async () => {
  const page = await signedIn();
  await page.evaluate(() => { window.__before = 1; });
  await lab.stopClient();
  await page.waitForTimeout(2500);
  assert.equal(await page.evaluate(() => window.__before), 1, 'no reload while the client is down');
  const reloaded = page.waitForEvent('load', { timeout: 20000 });
  await lab.startClient();
  await reloaded;
  await page.locator('#pg-home').waitFor();
  assert.equal(await page.evaluate(() => window.__before), undefined);
  await page.context().close();
});

test('languages and themes: English and Traditional leave no Simplified text, dark theme, later texts translated', async () => {
  const page = await signedIn();
  // Visible text outside server data (node names) and the language names themselves.
  const visibleText = () => page.evaluate(() => {
    const out = [];
    const w = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = w.nextNode(); n; n = w.nextNode()) {
      const e = n.parentElement;
      if (!e || e.closest('[data-noi18n], script, style, .nm, .cn, .ch-group, #pill-text')) continue;
      if (!e.getClientRects().length || getComputedStyle(e).visibility === 'hidden') continue;
      if (n.nodeValue.trim()) out.push(n.nodeValue.trim());
    }
    for (const e of document.querySelectorAll('[placeholder]')) if (e.getClientRects().length) out.push(e.placeholder);
    return out;
  });
  const simplifiedOnly = await page.evaluate(() => Array.from(TW_MAP.keys()).join(''));
  const pages = ['home', 'user', 'routeset', 'login', 'register', 'reset'];

  const sweeps = [];
  for (const theme of ['light', 'dark']) {
    sweeps.push(['en', /[\u4e00-\u9fff]/, theme], ['zh-TW', new RegExp('[' + simplifiedOnly + ']'), theme]);
  }
  for (const [lang, bad, theme] of sweeps) {
    await page.evaluate(([l, t]) => { applyLang(l); applyTheme(t); }, [lang, theme]);
    for (const p of pages) {
      await page.evaluate(p => showPage(p), p);
      const left = (await visibleText()).filter(t => bad.test(t));
      assert.deepEqual(left, [], lang + ' on ' + p);
      await shot(page, `${p}-${lang}-${theme}`);
    }
    await page.evaluate(() => openChooser());
    await page.locator('.ch-group').first().waitFor();
    await shot(page, `chooser-${lang}-${theme}`);
    await page.evaluate(() => { closeChooser(); showPage('home'); });
  }
  assert.equal(await page.evaluate(() => document.documentElement.classList.contains('dark')), true);
  assert.equal(await page.evaluate(() => localStorage.getItem('vk_theme')), 'dark');

  await page.evaluate(() => { applyLang('en'); applyTheme('dark'); });
  await page.evaluate(() => toast('连接失败' + '：' + '请求超时', true));
  assert.equal(await toastText(page), 'Connection failed: Request timed out');
  await page.evaluate(() => toast('香港 01'));
  assert.equal(await toastText(page), 'Hong Kong 01');
  await page.evaluate(() => toast('42s 后重发'));
  assert.equal(await toastText(page), 'Resend in 42s');
  assert.equal(await page.title(), 'Varkel');
  // Kept across a reload, and back to the source text.
  await page.reload();
  await page.locator('#pg-home').waitFor();
  assert.equal(await page.textContent('#route-val'), 'Smart routing');
  await page.evaluate(() => { applyLang('zh-CN'); applyTheme('light'); });
  assert.equal(await page.textContent('#route-val'), '智能路由');
  assert.equal(await page.evaluate(() => localStorage.getItem('vk_lang')), null);
  assert.equal(await page.evaluate(() => document.documentElement.classList.contains('dark')), false);
  await shot(page, 'user-zh-light');
  await page.context().close();
});

test('zoom follows the window size', async () => {
  for (const [w, h, z] of [[390, 800, '0.975'], [600, 900, '1.25'], [400, 720, '']]) {
    const page = await signedIn({ viewport: { width: w, height: h } });
    assert.equal(await page.evaluate(() => document.documentElement.style.zoom), z, w + 'x' + h);
    await page.context().close();
  }
});

// Flows that need client states this machine cannot reach (an elevated copy replacing the
// client, a session ended elsewhere) run against scripted status answers.
test('elevated restart: no reload while the client is replaced, reconnects if it was on; kicked session', async () => {
  const page = await signedIn();
  let phase = 'before', connects = 0;
  const statusOf = () => ({
    before: { connected: { connected: true }, usage: {}, mode: 'socks', elevated: false, kicked: '' },
    starting: { connected: { connected: false }, usage: {}, mode: 'socks', elevated: false, kicked: '' },
    up: { connected: { connected: true }, usage: {}, mode: 'tun', elevated: true, kicked: '' },
    kicked: { connected: { connected: false }, usage: {}, mode: 'tun', elevated: true, kicked: '账号已在其他设备登录，本机已断开连接并退出登录' },
  }[phase]);
  await page.route('**/v1/status', route => phase === 'down' ? route.abort() : route.fulfill({ json: statusOf() }));
  await page.route('**/v1/elevate', route => { phase = 'down'; return route.fulfill({ json: { ok: true, code: 200, msg: 'ok', data: null } }); });
  await page.route('**/v1/connect', route => { connects++; return route.fulfill({ json: { ok: true } }); });
  await page.evaluate(() => { window.__before = 1; showPage('routeset'); openAdmin(); });
  await page.click('#admin-ok');
  await waitToast(page, '正在以管理员身份重启客户端…');
  await page.waitForTimeout(2500); // polls fail meanwhile
  phase = 'starting'; // a client answers again, not yet the elevated one
  await page.waitForTimeout(2500);
  phase = 'up';
  await page.waitForFunction(() => document.getElementById('toast').textContent === '已切换为全局路由', null, { timeout: 10000 });
  assert.equal(await page.evaluate(() => window.__before), 1, 'the page was not reloaded mid-flow');
  assert.equal(connects, 1, 'reconnected because the tunnel was on');
  assert.equal(await page.isDisabled('#admin-ok'), false);

  // The tray acts on a fresh status even when the last poll is old.
  await page.evaluate(() => { lastOn = false; });
  let disconnects = 0;
  await page.route('**/v1/disconnect', route => { disconnects++; return route.fulfill({ json: { ok: true } }); });
  await page.evaluate(() => trayPower());
  assert.equal(disconnects, 1, 'tray disconnects a tunnel that is on');

  phase = 'kicked';
  await page.locator('#pg-login').waitFor({ timeout: 8000 });
  await waitToast(page, '账号已在其他设备登录，本机已断开连接并退出登录');
  assert.match(await page.getAttribute('#toast', 'class'), /error/);
  await page.context().close();
});

test('registration with an e-mailed code and its countdown, reset, check-in, password change', async () => {
  standin.session = null;
  standin.verify = true;
  const page = await newPage();
  await page.goto(lab.control + '/');
  await page.locator('#pg-login').waitFor();
  await page.click('#li-toreg');
  await page.locator('#rg-code-row').waitFor();
  const cases = [
    ['new@example.com', '', 'secret-2', 'secret-2', '请输入邮件中的验证码'],
    ['new@example.com', 'AB12CD', '12345', '12345', '密码至少 6 位'],
    ['new@example.com', 'AB12CD', 'secret-2', 'secret-3', '两次输入的密码不一致'],
  ];
  for (const [email, code, p1, p2, err] of cases) {
    await page.fill('#rg-email', email);
    await page.fill('#rg-code', code);
    await page.fill('#rg-pass', p1);
    await page.fill('#rg-pass2', p2);
    await page.click('#rg-btn');
    assert.equal(await page.textContent('#rg-err'), err);
  }
  assert.equal(standin.calls.filter(c => c.path === '/v1/acct/register').length, 0);
  await page.click('#rg-send');
  await page.waitForFunction(() => /^\d+s 后重发$/.test(document.getElementById('rg-send').textContent));
  assert.equal(await page.isDisabled('#rg-send'), true);
  assert.equal(await page.textContent('#rg-err'), '验证码已发送至邮箱，10 分钟内有效');
  await shot(page, 'register-zh-light');
  await page.fill('#rg-code', standin.codes.get('new@example.com'));
  await page.fill('#rg-pass2', 'secret-2');
  await page.click('#rg-btn');
  await page.locator('#pg-home').waitFor();
  await waitToast(page, '注册成功，已自动登录');
  assert.equal(await page.inputValue('#rg-pass'), '');
  assert.equal(await page.evaluate(() => localStorage.getItem('vk_email')), 'new@example.com');
  assert.equal(await page.textContent('#h-exp'), '未开通');

  // Check-in; a refusal saying it is already done still marks the day.
  await page.click('#h-checkin');
  await waitToast(page, '签到成功，获得 1 小时时长');
  assert.equal(await page.textContent('#h-checkin'), '今日已签到 ✓');
  await page.evaluate(() => { checkedToday = false; localStorage.clear(); paintAccount(); });
  await page.click('#h-checkin');
  await waitToast(page, '今天已签到过了');
  assert.equal(await page.textContent('#h-checkin'), '今日已签到 ✓');

  // Password change: the rules, then success signs out.
  await page.evaluate(() => openSub('password'));
  for (const [old, p1, p2, err] of [['', 'abcdef', 'abcdef', '请输入原密码'], ['secret-2', 'abc', 'abc', '新密码至少 6 位'],
    ['secret-2', 'secret-2', 'secret-2', '新密码不能与原密码相同'], ['secret-2', 'secret-4', 'secret-5', '两次输入的新密码不一致']]) {
    await page.fill('#pw-old', old); await page.fill('#pw-new', p1); await page.fill('#pw-new2', p2);
    await page.click('#pw-btn');
    assert.equal(await page.textContent('#pw-err'), err);
  }
  await page.fill('#pw-new', 'secret-4'); await page.fill('#pw-new2', 'secret-4');
  await page.click('#pw-btn');
  await page.locator('#pg-login').waitFor();
  await waitToast(page, '密码修改成功，请重新登录');
  assert.equal(await page.inputValue('#pw-old'), '');
  assert.equal(standin.users.get('new@example.com').password, 'secret-4');

  // Reset: the code is always needed; success lands on sign-in with the e-mail filled in.
  await page.click('#li-forgot');
  await page.fill('#rs-email', 'new@example.com');
  await page.fill('#rs-pass', 'secret-6');
  await page.click('#rs-btn');
  assert.equal(await page.textContent('#rs-err'), '请输入邮件中的验证码');
  await page.click('#rs-send');
  await page.fill('#rs-code', standin.codes.get('new@example.com'));
  await page.click('#rs-btn');
  await page.locator('#pg-login').waitFor();
  await waitToast(page, '密码已重置，请用新密码登录');
  assert.equal(await page.inputValue('#li-email'), 'new@example.com');
  assert.equal(await page.inputValue('#rs-pass'), '');
  standin.verify = false;
  await page.context().close();
});

test('the update dialog opens by itself at most once a day, the manual check any time', async () => {
  const page = await (async () => {
    standin.session = 'lab@example.com';
    const p = await newPage();
    await p.route('**/v1/update/check', route => route.fulfill({ json: { ok: true, code: 200, msg: 'ok',
      data: { current: '1.0.0', latest: 'v1.2.0', has_update: true, release_notes: '修复问题', site: 'https://site.example/' } } }));
    return p;
  })();
  await page.goto(lab.control + '/');
  await page.locator('#upd-dlg').waitFor({ timeout: 5000 });
  assert.equal(await page.textContent('#upd-ver'), 'v1.2.0（当前 v1.0.0）');
  await shot(page, 'update-zh-light');
  await page.click('#upd-later');
  await page.reload();
  await page.locator('#pg-home').waitFor();
  await page.waitForTimeout(2500);
  assert.equal(await page.locator('#upd-dlg').isVisible(), false, 'not again today');
  await page.evaluate(() => showPage('user'));
  assert.equal(await page.textContent('#u-site-host'), 'site.example');
  await page.click('#u-update');
  await page.locator('#upd-dlg').waitFor();
  await page.context().close();
});

test('figures: formats, a rate computed from two polls without rates, diagnostics after five taps', async () => {
  const page = await signedIn();
  const got = await page.evaluate(() => [
    fmtRate(1048576), fmtRate(1536), fmtRate(-5), fmtRate(undefined), fmtB(1536000), fmtB(0), fmtDur(3723000), fmtDur(-1),
  ]);
  assert.deepEqual(got, ['1.00 m/s', '1.5 k/s', '0.0 k/s', '0.0 k/s', '1,500K', '0K', '01:02:03', '00:00:00']);
  // Polls stopped so that only these answers count.
  await page.evaluate(() => { Object.defineProperty(document, 'hidden', { configurable: true, get: () => true }); document.dispatchEvent(new Event('visibilitychange')); });
  await page.waitForTimeout(300);
  const down = await page.evaluate(async () => {
    prevBytes = null;
    applyStatus({ connected: { connected: false }, usage: { down_bytes: 0, up_bytes: 0 } });
    prevBytes.t -= 2000; // two seconds ago
    applyStatus({ connected: { connected: false }, usage: { down_bytes: 4096, up_bytes: 2048 } });
    return [document.getElementById('rate-down').textContent, document.getElementById('rate-up').textContent, document.getElementById('used').textContent];
  });
  assert.deepEqual(down, ['↓ 2.0 k/s', '↑ 1.0 k/s', '已用 6K']);
  await page.evaluate(() => showPage('user'));
  for (let i = 0; i < 5; i++) await page.click('#u-version');
  await page.locator('#diag').waitFor();
  assert.match(await page.textContent('#diag-text'), /viewport: 420x760/);
  await page.context().close();
});

// ---- shop, payment, orders, referral, withdrawal, help and tickets ----
// Polls from the test side (real time), so it works while the page runs on a fake clock.
async function until(what, check, ms = 8000) {
  const end = Date.now() + ms;
  let last;
  while (Date.now() < end) {
    last = await check();
    if (last) return last;
    await new Promise(r => setTimeout(r, 50));
  }
  assert.fail('timed out waiting for ' + what + ' (last: ' + JSON.stringify(last) + ')');
}
const callsTo = (p, f) => standin.calls.filter(c => c.path === p && (!f || f(c)));
const text = (page, sel) => page.evaluate(s => { const e = document.querySelector(s); return e ? e.textContent : null; }, sel);
const shown = (page, id) => page.evaluate(i => !document.getElementById(i).classList.contains('hidden'), id);
function labUser(extra) {
  standin.calls = [];
  standin.payFails = false;
  standin.payMethods = { alipay: 0, wechat: 0, usdt: 1, balance: 1 };
  Object.assign(standin.users.get('lab@example.com'), { is_vip: 0, expire_time_vip: '', balance: '0.00', first_discount: 0,
    first_discount_set: 0, invite_bound: 0 }, extra || {});
}
async function clocked() {
  standin.session = 'lab@example.com';
  const page = await newPage();
  await page.clock.install();
  await page.goto(lab.control + '/');
  await page.locator('#pg-home').waitFor();
  // No status polls: their time-outs would fire as the clock jumps and read as a client restart.
  await page.evaluate(() => { Object.defineProperty(document, 'hidden', { configurable: true, get: () => true }); document.dispatchEvent(new Event('visibilitychange')); });
  // The installed clock also runs on by itself; paused, only the test moves it.
  await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
  return page;
}

test('prices: discounts in integer cents, capped at 90 %, never below one cent', async () => {
  const page = await signedIn();
  const cases = [
    ['19.9', 15, '16.92'], [19.9, 15, '16.92'], ['30', 20, '24.00'], ['30', 95, '3.00'], ['30', -5, '30.00'],
    ['0.01', 50, '0.01'], ['29.99', 0, '29.99'], ['12.34', 33.3, '8.23'], ['abc', 10, '0.01'],
  ];
  const got = await page.evaluate(cs => cs.map(([p, d]) => fmtCents(discounted(toCents(p), d))), cases);
  assert.deepEqual(got, cases.map(c => c[2]));
  await page.context().close();
});

test('shop: plan cards, pay_methods down keeps the defaults, balance short and exactly equal, other methods', async () => {
  labUser({ expire_time_vip: '2099-01-01 08:00:00', balance: '16.91', first_discount: 15, first_discount_set: 15 });
  standin.combos = [{ id: 1, name: '月卡', price: '19.9', day: 30, tag: '热销', tag_color: 'red' },
    { id: 2, name: '', price: 10, day: 0, tag: '新', tag_color: 'green' }];
  standin.payFails = true;
  const page = await signedIn();
  await page.click('#bottom-nav [data-nav=shop]');
  await page.locator('#sh-plans .plan').first().waitFor();
  assert.equal(await text(page, '#sh-banner'), '🎁 首购享15%折扣');
  const cards = await page.$$eval('#sh-plans .plan', cs => cs.map(c => c.textContent));
  assert.deepEqual(cards, ['热销月卡19.9元29.850.66元/天', '新套餐 210.0元15.00--元/天']);
  assert.equal(await page.locator('#sh-plans .plan.hot').count(), 1);
  assert.equal(await text(page, '#sh-amount'), '¥16.92');
  assert.equal(await text(page, '#sh-full'), '¥19.90');
  assert.equal(await text(page, '#sh-exp'), '2099-01-31 08:00');
  // The switches request failed: the defaults, USDT chosen.
  assert.deepEqual(await page.$$eval('#sh-tiles .tile', ts => ts.map(t => t.firstChild.textContent + (t.classList.contains('sel') ? '*' : ''))),
    ['USDT支付*', '余额支付']);
  await shot(page, 'shop');

  await page.click('#sh-tiles [data-pay="3"]');
  assert.equal(await page.locator('#sh-tiles .tile.short').count(), 1);
  await page.click('#sh-buy');
  assert.equal(await text(page, '#sh-note'), '余额不足，可邀请好友获得返利');
  await waitToast(page, '余额不足');
  assert.equal(callsTo('/v1/acct/buy_balance').length, 0);

  // Balance exactly equal to the amount due passes.
  labUser({ expire_time_vip: '2099-01-01 08:00:00', balance: '16.92', first_discount: 15, first_discount_set: 15 });
  await page.click('#bottom-nav [data-nav=home]');
  await page.click('#bottom-nav [data-nav=shop]');
  await until('the new balance', () => text(page, '#sh-tiles [data-pay="3"] .sub').then(t => t === '¥16.92'));
  assert.equal(await page.locator('#sh-tiles .tile.short').count(), 0);
  await page.click('#sh-buy');
  await page.locator('#bal-dlg').waitFor();
  assert.equal(await text(page, '#bal-text'), '当前余额 ¥16.92，支付后剩余 ¥0.00');
  await page.click('#bal-ok');
  await page.locator('#paid-dlg').waitFor();
  assert.deepEqual(callsTo('/v1/acct/buy_balance').map(c => c.body), [{ combo_id: 1 }]);
  assert.equal(await text(page, '#paid-exp'), 'VIP 有效期至 2099-03-01 00:00:00');
  assert.equal(await text(page, '#paid-text'), '本次支付 ¥16.92，剩余余额 ¥0.00');
  assert.equal(await text(page, '#sh-note'), '支付成功，VIP 有效期至 2099-03-01 00:00:00');
  await shot(page, 'shop-paid');
  await page.click('#paid-ok');
  await page.locator('#pg-home').waitFor();
  // The discount is used up: full price now.
  await page.click('#bottom-nav [data-nav=shop]');
  await until('the full price', () => text(page, '#sh-amount').then(t => t === '¥19.90'));

  // Switches from the service: only the ones switched on, the first chosen; none at all.
  standin.payFails = false;
  standin.payMethods = { alipay: 1, wechat: '1', usdt: 0, balance: 0 };
  await page.click('#bottom-nav [data-nav=home]');
  await page.click('#bottom-nav [data-nav=shop]');
  await until('the two tiles switched on', () => page.$$eval('#sh-tiles .tile', ts => ts.map(t => t.textContent).join()).then(t => t === '支付宝,微信支付'));
  assert.equal(await text(page, '#sh-tiles .tile.sel'), '支付宝');
  await page.click('#sh-buy');
  assert.equal(await text(page, '#sh-note'), '支付通道即将开放，敬请期待');
  assert.equal(callsTo('/v1/acct/create_order').length, 0);
  standin.payMethods = { alipay: 0, wechat: 0, usdt: 0, balance: 0 };
  await page.click('#bottom-nav [data-nav=home]');
  await page.click('#bottom-nav [data-nav=shop]');
  await until('no tiles', () => text(page, '#sh-tiles').then(t => t === '暂无可用的支付方式'));
  await page.click('#sh-buy');
  assert.equal(await text(page, '#sh-note'), '暂无可用的支付方式');
  standin.payMethods = { alipay: 0, wechat: 0, usdt: 1, balance: 1 };
  await page.context().close();
});

test('USDT payment: polls at 4 s then every 3 s, paid, expired, closing or 20 minutes stop the polling', async () => {
  labUser();
  standin.combos = [{ id: 3, name: '季卡', price: '30', day: 90, tag: '' }];
  const page = await clocked();
  // The browser's own focus changes come at random moments in a headless run; the test sends its
  // own focus events.
  await page.evaluate(() => window.addEventListener('focus', e => { if (e.isTrusted) e.stopImmediatePropagation(); }, true));
  await page.click('#bottom-nav [data-nav=shop]');
  await page.locator('#sh-plans .plan').first().waitFor();
  const checks = () => callsTo('/v1/acct/order_status').length;
  const order = async () => {
    const n = callsTo('/v1/acct/create_order').length;
    await page.click('#sh-buy');
    await page.locator('#pay-dlg').waitFor();
    await until('the order', () => callsTo('/v1/acct/create_order').length === n + 1);
    return text(page, '#pay-no');
  };
  // The next check is scheduled only once the answer to the last one is in, so each step also waits
  // for the page to have settled; otherwise the clock could run on before the timer exists.
  const tick = async (ms, want) => {
    await page.clock.runFor(ms);
    if (want != null) await until(want + ' checks, seen ' + JSON.stringify(callsTo('/v1/acct/order_status')), () => checks() === want);
    await until('the check to be answered', () => page.evaluate(() => !payPolling));
  };

  // Paid through the payment page: the number with its space and "&" reaches the service intact.
  const no1 = await order();
  assert.match(no1, / &x$/);
  assert.equal(await text(page, '#pay-amount'), '¥30');
  assert.equal(await text(page, '#pay-usdt'), '需支付 2.83 USDT');
  assert.equal(await text(page, '#pay-state'), '等待支付…');
  await shot(page, 'pay-dialog');
  await tick(3900, 0);
  await tick(200, 1);
  await tick(3000, 2);
  await page.click('#pay-check');
  await waitToast(page, '暂未收到付款，请稍后再试');
  assert.equal(checks(), 3);
  standin.settle(no1, 'paid');
  await tick(3000, 4);
  await until('paid', () => text(page, '#pay-state').then(t => t === '支付成功，VIP 已开通'));
  assert.equal(await text(page, '#toast'), '支付成功，VIP 已开通');
  assert.equal(await text(page, '#pay-tip'), '感谢购买，可以关闭此窗口。');
  assert.equal(await page.isDisabled('#pay-check'), true);
  assert.ok(callsTo('/v1/acct/order_status').every(c => new URLSearchParams(c.query).get('order_no') === no1));
  await until('the VIP user', () => text(page, '#u-type').then(t => t === 'VIP会员'));
  await tick(2600);
  await until('the dialog closed', async () => !(await shown(page, 'pay-dlg')));
  await tick(30000);
  assert.equal(checks(), 4, 'no checks after paid');

  // Expired: failure state, no more checks.
  const no2 = await order();
  standin.settle(no2, 'expired');
  await tick(4100, 5);
  await until('expired', () => text(page, '#pay-state').then(t => t === '订单已过期，请重新下单'));
  assert.equal(await text(page, '#pay-tip'), '订单超时未支付，请关闭窗口后重新下单。');
  await shot(page, 'pay-expired');
  await tick(30000);
  assert.equal(checks(), 5);
  await page.click('#pay-close');

  // Closing stops the polling; the focus check runs only while the dialog is open.
  await order();
  await tick(4100, 6);
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await tick(300, 7);
  await page.click('#pay-close');
  assert.equal(await text(page, '#sh-note'), '订单未完成支付，付款后可在「我的订单」中查看');
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await tick(60000);
  await page.waitForTimeout(200);
  assert.equal(checks(), 7, 'no checks after closing');

  // Left open: checks every 3 s until 20 minutes after opening, then none. The page's clock is
  // moved to shortly before the limit without firing timers.
  await order();
  const base = checks();
  await tick(4100, base + 1);
  const opened = await page.evaluate(() => payOpenedAt);
  await page.clock.setSystemTime(opened + 20 * 60 * 1000 - 7000);
  await tick(3000, base + 2);
  await tick(3000, base + 3);
  for (let i = 0; i < 3; i++) await tick(3000);
  await page.waitForTimeout(300);
  assert.equal(checks(), base + 3, 'no checks after 20 minutes');
  assert.equal(await shown(page, 'pay-dlg'), true);
  await page.context().close();
});

test('orders: 120 on the server page in batches of 50 with "+", keys and wheel, pages fit, newest answer only', async () => {
  labUser();
  standin.orders = Array.from({ length: 120 }, (_, i) => ({ order_no: 'N' + String(i + 1).padStart(3, '0'), name: i % 7 ? '月卡' : '',
    amount: '19.90', pay_type: (i % 7) + 1, pay_time: i % 5 ? '2026-01-01 10:00:00' : '' }));
  const page = await signedIn();
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
  await page.evaluate(() => openSub('orders'));
  await page.locator('#or-list .or-card').first().waitFor();
  assert.equal(await text(page, '#sub-count'), '共 120 笔订单');
  assert.match(await text(page, '#or-page'), /^1 \/ \d+\+$/);
  const first = await page.$$eval('#or-list .or-card:not(.hidden)', cs => cs.slice(0, 7).map(c => Array.from(c.querySelectorAll('.kv span:last-child')).map(s => s.textContent).concat(c.querySelector('.or-head').textContent)));
  assert.deepEqual(first.map(r => r[3]), ['USDT支付', '支付宝', '银联', '余额支付', '系统充值', '其他', '其他'].slice(0, first.length));
  assert.equal(first[0][4], 'VIP会员¥19.90');
  assert.equal(first[0][2], '--');
  await shot(page, 'orders');
  // Every page's cards fit above the pager.
  const fits = () => page.evaluate(() => {
    const cards = Array.from(document.querySelectorAll('#or-list .or-card:not(.hidden)'));
    const pager = document.getElementById('or-pager').getBoundingClientRect();
    return cards.length > 0 && cards[cards.length - 1].getBoundingClientRect().bottom <= pager.top;
  });
  const seen = new Set();
  const visible = () => page.$$eval('#or-list .or-card:not(.hidden) .copy', cs => cs.map(c => c.textContent));
  // After a batch the view jumps to the page holding its first new card, which may repeat a few
  // cards of the page before; each page is a run of consecutive orders.
  for (let turn = 0; turn < 60; turn++) {
    assert.ok(await fits(), 'page ' + (await text(page, '#or-page')) + ' fits');
    const nums = (await visible()).map(n => Number(n.slice(1)));
    assert.deepEqual(nums, nums.map((_, i) => nums[0] + i));
    for (const n of nums) seen.add(n);
    const label = await text(page, '#or-page');
    const [cur, pages] = label.replace('+', '').split(' / ').map(Number);
    if (cur === pages && !label.endsWith('+')) break;
    await page.keyboard.press(turn % 2 ? 'ArrowRight' : 'PageDown');
    await until('the next page', async () => (await text(page, '#or-page')) !== label);
  }
  assert.equal(seen.size, 120);
  assert.deepEqual(callsTo('/v1/acct/records', c => c.query.includes('kind=orders')).map(c => c.query).slice(-3),
    ['kind=orders&page=1&size=50', 'kind=orders&page=2&size=50', 'kind=orders&page=3&size=50']);
  await page.keyboard.press('ArrowLeft');
  const back = await text(page, '#or-page');
  await page.mouse.move(200, 300);
  await page.mouse.wheel(0, 120);
  await until('the wheel turn', async () => (await text(page, '#or-page')) !== back);
  await page.click('#or-list .or-card:not(.hidden) .copy');
  await waitToast(page, '订单号已复制');

  // A slow first answer loses to a newer load.
  standin.delay = u => u.pathname === '/v1/acct/records' && !standin.delayed ? (standin.delayed = 1500) : 0;
  standin.delayed = 0;
  const slow = page.evaluate(() => openSub('orders'));
  await page.waitForTimeout(200);
  standin.orders = standin.orders.slice(0, 3);
  await page.click('#sub-refresh');
  await until('the newer answer', () => text(page, '#sub-count').then(t => t === '共 3 笔订单'));
  await slow;
  await page.waitForTimeout(1600);
  assert.equal(await text(page, '#sub-count'), '共 3 笔订单');
  assert.equal(await page.locator('#or-list .or-card').count(), 3);
  standin.delay = null;
  standin.orders = [];
  await page.click('#sub-refresh');
  await until('the empty list', () => text(page, '#or-list').then(t => t.startsWith('暂无订单')));
  await page.click('#or-list button');
  await page.locator('#pg-shop').waitFor();
  await page.context().close();
});

test('referral: binding armed, expired after 5 s, submitted; share text and copying; records fall back to the last page', async () => {
  labUser();
  Object.assign(standin.invite, { code: 'LAB42', bound_code: '', bound_at: '', bonus_days: 1, rebate_rate: 30, invited_count: 25,
    rebate_total: '12.50', balance: '3.20', share_url: 'https://site.example/r?from=app' });
  const page = await clocked();
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
  await page.evaluate(() => openSub('bind'));
  await until('the tip', () => text(page, '#bd-tip').then(t => t === '绑定邀请码后，双方各得 1 天 VIP 时长'));
  const binds = () => callsTo('/v1/acct/bind_invite').length;
  for (const [code, err] of [['  ', '请输入邀请码'], ['lab 42', '不能绑定自己的邀请码']]) {
    await page.fill('#bd-code', code);
    await page.click('#bd-btn');
    assert.equal(await text(page, '#bd-err'), err);
  }
  await page.fill('#bd-code', 'ab c1');
  await page.click('#bd-btn');
  assert.equal(await text(page, '#bd-btn'), '确认绑定 ABC1（不可更改）');
  await shot(page, 'bind-armed');
  await page.clock.runFor(6000);
  assert.equal(await text(page, '#bd-btn'), '绑定');
  await page.click('#bd-btn');
  assert.equal(await text(page, '#bd-btn'), '确认绑定 ABC1（不可更改）', 'a late second click only arms again');
  await page.fill('#bd-code', 'nope');
  await page.click('#bd-btn');
  assert.equal(await text(page, '#bd-btn'), '确认绑定 NOPE（不可更改）', 'another code arms anew');
  await page.click('#bd-btn');
  await until('the refusal', () => text(page, '#bd-err').then(t => t === '邀请码不存在'));
  assert.equal(binds(), 1);
  await page.fill('#bd-code', 'friend7');
  await page.click('#bd-btn');
  await page.clock.runFor(4000);
  await page.click('#bd-btn');
  await until('bound', () => binds() === 2);
  assert.deepEqual(callsTo('/v1/acct/bind_invite').pop().body, { code: 'FRIEND7' });
  await waitToast(page, '绑定成功，双方各得 1 天 VIP 时长');
  assert.equal(await page.inputValue('#bd-code'), '');
  await page.clock.runFor(1600);
  await until('the user centre', () => shown(page, 'pg-user'));
  assert.equal(await shown(page, 'u-bind'), false);
  await page.evaluate(() => openSub('bind'));
  await until('the bound code', () => text(page, '#bd-bound').then(t => t.includes('FRIEND7') && t.includes('绑定时间：2026-01-02 03:04:05')));

  // The share text and its pieces.
  const shares = await page.evaluate(() => {
    const out = [];
    for (const [share_url, code, bonus_days] of [['https://x.example/r?a=1', 'AB12', 0.5], ['', 'A B', 2], ['https://x.example', '', 0], ['https://x.example', 'Z', 'x']]) {
      invite = { share_url, code, bonus_days };
      out.push(shareText());
    }
    return out.concat([1, 0.5, 1.5, 0.3, 2.25].map(fmtBonus));
  });
  const origin = lab.control;
  assert.deepEqual(shares, [
    '我正在使用岚途，官网 https://x.example/r?a=1&code=AB12，绑定我的推荐码 AB12，双方各得 12 小时 VIP 时长，畅连专线，解锁全球网络。',
    '我正在使用岚途，官网 ' + origin + '?code=A%20B，绑定我的推荐码 A B，双方各得 2 天 VIP 时长，畅连专线，解锁全球网络。',
    '我正在使用岚途，官网 https://x.example，绑定我的推荐码 ，畅连专线，解锁全球网络。',
    '我正在使用岚途，官网 https://x.example?code=Z，绑定我的推荐码 Z，双方各得 1 天 VIP 时长，畅连专线，解锁全球网络。',
    '1 天', '12 小时', '36 小时', '0.3 天', '54 小时',
  ]);
  await page.evaluate(() => openSub('invite'));
  await until('the overview', () => text(page, '#iv-code').then(t => t === 'LAB42'));
  assert.equal(await text(page, '#iv-count'), '25 人');
  assert.equal(await text(page, '#iv-rcount'), '（25）');
  assert.equal(await text(page, '#iv-total'), '¥12.50');
  await page.click('#iv-copy');
  await waitToast(page, '已复制全文');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()),
    '我正在使用岚途，官网 https://site.example/r?from=app&code=LAB42，绑定我的推荐码 LAB42，双方各得 1 天 VIP 时长，畅连专线，解锁全球网络。');
  assert.equal(await page.locator('#sub-invite .rate-rule:not(.hidden)').count(), 3);
  await shot(page, 'invite');
  standin.invite.rebate_rate = 0;
  await page.evaluate(() => openSub('invite'));
  await until('rules hidden', async () => (await page.locator('#sub-invite .rate-rule:not(.hidden)').count()) === 0);

  // Records: page 3 of 25, then the list shrinks to 20 and page 3 comes back empty.
  standin.invitees = Array.from({ length: 25 }, (_, i) => ({ name: i ? 'user' + i : '', invited_at: '2026-01-01', reward: '1.00' }));
  await page.evaluate(() => openSub('records'));
  await until('page 1', () => text(page, '#rc-pager span').then(t => t === '1 / 3'));
  assert.equal(await text(page, '#sub-count'), '共邀请 25 人');
  assert.equal(await text(page, '#rc-list .row .initial'), '?');
  await page.click('#rc-pager button:last-child');
  await page.click('#rc-pager button:last-child');
  await until('page 3', () => text(page, '#rc-pager span').then(t => t === '3 / 3'));
  await shot(page, 'records');
  standin.invitees = standin.invitees.slice(0, 20);
  await page.click('#sub-refresh');
  await until('the last page instead', () => text(page, '#rc-pager span').then(t => t === '2 / 2'));
  assert.equal(await page.locator('#rc-list .row').count(), 10);
  await page.context().close();
});

test('withdrawal: address and amount checks, fee preview, apply with confirmation, pending', async () => {
  labUser();
  Object.assign(standin.withdrawInfo, { balance: '50.00', frozen: '0.00', min_amount: '10.00', fee_rate: 2, enabled: 1, address: '', pending: 0 });
  standin.withdrawals = [];
  const page = await signedIn();
  await page.evaluate(() => openSub('withdraw'));
  await until('the panel', () => text(page, '#wd-addr').then(t => t === '未设置 · 提现前需先填写'));
  assert.equal(await page.isDisabled('#wd-apply'), true, 'no address yet');
  assert.equal(await text(page, '#wd-rfee'), '提现手续费：每次 2%，从提现金额里扣');
  const good = 'T' + '123456789ABCDEFGHJKLMNPQRSTUVWXYZ'.slice(0, 33);
  const badAddr = '请填写正确的 TRC20 地址（T 开头，34 位）';
  for (const [addr, pass, err] of [[good.slice(0, 33), 'x', badAddr], ['X' + good.slice(1), 'x', badAddr],
    [good.slice(0, 33) + '0', 'x', badAddr], [good.slice(0, 33) + 'O', 'x', badAddr], [good.slice(0, 33) + 'I', 'x', badAddr],
    [good.slice(0, 33) + 'l', 'x', badAddr], [good, '', '请输入登录密码']]) {
    await page.fill('#wd-new-addr', addr);
    await page.fill('#wd-pass', pass);
    await page.click('#wd-save');
    assert.equal(await text(page, '#wd-addr-err'), err, addr);
  }
  assert.equal(callsTo('/v1/acct/withdraw_address').length, 0);
  await page.fill('#wd-pass', 'wrong');
  await page.click('#wd-save');
  await until('the refusal', () => text(page, '#wd-addr-err').then(t => t === '登录密码错误'));
  await page.fill('#wd-pass', 'secret-1');
  await page.click('#wd-save');
  await until('saved', () => text(page, '#wd-addr').then(t => t === good));
  assert.equal(await text(page, '#wd-addr-err'), '收款地址已保存');
  assert.equal(await page.inputValue('#wd-pass'), '');
  assert.equal(await page.isDisabled('#wd-apply'), false);

  for (const a of ['10.555', 'abc', '0', '-1', '1e3']) {
    await page.fill('#wd-amount', a);
    await page.click('#wd-apply');
    assert.equal(await text(page, '#wd-err'), '请输入正确的金额（最多两位小数）', a);
  }
  assert.equal(callsTo('/v1/acct/withdraw_apply').length, 0);
  await page.fill('#wd-amount', '10.5');
  assert.equal(await text(page, '#wd-preview'), '本次手续费 ¥0.21');
  await page.click('#wd-all');
  assert.equal(await page.inputValue('#wd-amount'), '50.00');
  assert.equal(await text(page, '#wd-preview'), '本次手续费 ¥1.00');
  await page.fill('#wd-amount', '10.5');
  const asked = [];
  page.once('dialog', d => { asked.push(d.message()); d.dismiss(); });
  await page.click('#wd-apply');
  await until('the confirmation', () => asked.length === 1);
  assert.equal(asked[0], '确认提现 ¥10.5 到 ' + good + '？审核期间这笔金额会被冻结。');
  assert.equal(callsTo('/v1/acct/withdraw_apply').length, 0, 'declined');
  page.once('dialog', d => d.accept());
  await page.click('#wd-apply');
  await waitToast(page, '提现申请已提交，等待审核打款');
  assert.deepEqual(callsTo('/v1/acct/withdraw_apply').map(c => c.body), [{ amount: '10.5' }]);
  await until('pending', () => text(page, '#wd-preview').then(t => t === '有一笔正在审核'));
  assert.equal(await page.isDisabled('#wd-apply'), true);
  assert.equal(await text(page, '#wd-frozen'), '¥10.50');
  assert.equal(await text(page, '#wh-list .row'), '¥10.5 手续费 ¥0.212026-01-03 10:00:00审核中');
  await shot(page, 'withdraw');
  await page.context().close();
});

test('help: a hostile article renders inert, safe links open outside; tickets at their length limits', async () => {
  labUser();
  const hostile = '<p onclick="window.__pwned=1" style="color:red">Hi <b>there</b></p><script>window.__pwned=2</script>' +
    '<img src="x" onerror="window.__pwned=3"><img src="data:image/png;base64,iVBORw0KGgo=" onload="window.__pwned=4">' +
    '<iframe src="https://evil.example/"></iframe><form action="https://evil.example/"><input name="q"></form>' +
    '<svg onload="window.__pwned=5"><circle r="5"/></svg><style>body{display:none}</style>' +
    '<a href="javascript:window.__pwned=6">js</a><a href=" JAVASCRIPT:alert(1)">js2</a><a href="https://docs.example/a?b=1">doc</a>' +
    '<a href="mailto:help@example.com">mail</a><math><mi>x</mi></math><custom-el onmouseover="x()">kept text</custom-el>';
  standin.articles = [{ id: 'a b&c', title: '如何连接', content: hostile, updated_at: '2026-02-03 04:05:06', created_at: '2025-01-01' }];
  const page = await signedIn();
  await page.evaluate(() => { window.__opened = []; window.VarkelNative = { openUrl: u => window.__opened.push(u) }; });
  await page.evaluate(() => openSub('help'));
  await page.locator('#hp-list .row').first().waitFor();
  const before = outside.length;
  await page.click('#hp-list .row');
  await page.locator('#hp-article').waitFor();
  assert.equal(new URLSearchParams(callsTo('/v1/acct/article').pop().query).get('id'), 'a b&c');
  assert.equal(await text(page, '#hp-title'), '如何连接');
  assert.equal(await text(page, '#hp-date'), '2026-02-03');
  await page.waitForTimeout(300);
  const body = await page.evaluate(() => {
    const b = document.getElementById('hp-body');
    const attrs = [];
    for (const e of b.querySelectorAll('*')) for (const a of e.attributes) attrs.push(e.tagName + ' ' + a.name + '=' + a.value);
    return { pwned: window.__pwned, tags: Array.from(b.querySelectorAll('*')).map(e => e.tagName.toLowerCase()), attrs, text: b.textContent,
      hidden: getComputedStyle(document.body).display };
  });
  assert.equal(body.pwned, undefined);
  assert.deepEqual(body.tags, ['p', 'b', 'img', 'a', 'a', 'a', 'a']);
  assert.deepEqual(body.attrs, ['IMG src=data:image/png;base64,iVBORw0KGgo=',
    'A href=https://docs.example/a?b=1', 'A rel=noopener noreferrer', 'A href=mailto:help@example.com', 'A rel=noopener noreferrer']);
  assert.equal(body.text, 'Hi therejsjs2docmailkept text');
  assert.equal(body.hidden, 'block');
  // Parsing the markup has the policy report (and block) its handlers and inline style; those
  // reports are expected here and nothing else may appear.
  const reports = outside.splice(before);
  assert.ok(reports.every(r => /^policy: (Executing inline event handler|Applying inline style) violates/.test(r)), reports.join('\n'));
  await shot(page, 'help-article');
  for (const name of ['js', 'doc', 'mail']) await page.click(`#hp-body a:text-is("${name}")`);
  assert.deepEqual(await page.evaluate(() => window.__opened), ['https://docs.example/a?b=1', 'mailto:help@example.com']);
  assert.equal(await page.evaluate(() => location.pathname), '/', 'the view did not navigate');
  await page.click('#hp-back');
  await page.locator('#hp-list .row').waitFor();

  // Tickets: 1 and 4 characters refused before any request; 2/5 and 100/2000 go through.
  standin.tickets = [];
  await page.evaluate(() => openSub('ticket'));
  const sent = () => callsTo('/v1/acct/ticket').length;
  for (const [t, c, err] of [['问', '五个字内容', '标题请写 2 个字以上'], ['  问 ', '五个字内容', '标题请写 2 个字以上'],
    ['问题', '四个字啊', '内容请写 5 个字以上'], ['问题', '  四个字 ', '内容请写 5 个字以上']]) {
    await page.fill('#tk-title', t);
    await page.fill('#tk-content', c);
    await page.click('#tk-btn');
    assert.equal(await text(page, '#tk-err'), err, t + '/' + c);
  }
  assert.equal(sent(), 0);
  await shot(page, 'ticket');
  for (const [t, c] of [['问题', '五个字内容'], ['题'.repeat(101), '容'.repeat(2001)]]) {
    await page.evaluate(() => openSub('ticket'));
    await page.fill('#tk-title', t);
    await page.fill('#tk-content', c);
    await page.click('#tk-btn');
    await waitToast(page, '工单已提交，客服会尽快处理');
    await page.locator('#sub-tickets').waitFor();
  }
  assert.deepEqual(callsTo('/v1/acct/ticket').map(x => [x.body.title.length, x.body.content.length]), [[2, 5], [100, 2000]]);
  assert.equal(await page.inputValue('#tk-title'), '');
  await until('the list', () => text(page, '#sub-count').then(t => t === '共 2 条'));
  assert.match(await text(page, '#tl-list .row'), /^题{100}待处理/);
  await shot(page, 'tickets');
  await page.context().close();
});
