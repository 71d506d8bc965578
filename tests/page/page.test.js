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
