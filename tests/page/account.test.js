// The served page in headless Chromium against the real varkel-client and the real lab account
// backend behind it: nothing is intercepted, every /v1/acct/ answer is the client's, built from
// the backend's. One account goes through what a user does, in order: registration with a mailed
// code, sign-in with a login code, the node chooser and a connection through the v2ray node, the
// check-in and a password change, the shop (balance and a browser payment), and finally a sign-in
// of the same account elsewhere.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { chromium } = require('playwright-core');
const { Lab } = require('./lab');

const SHOTS = process.env.VARKEL_PAGE_OUT || path.resolve(__dirname, '../../build/test-output/page');
const EMAIL = 'walker@lab.example';
const KICKED = '账号已在其他设备登录，本机已断开连接并退出登录';

let lab, browser, page;
const outside = [];
let password = 'first-pass';

async function shot(name) {
  fs.mkdirSync(SHOTS, { recursive: true });
  await page.waitForTimeout(250); // the section's fade-in
  await page.screenshot({ path: path.join(SHOTS, 'account-' + name + '.png') });
}
const text = sel => page.textContent(sel);
async function waitText(sel, want, timeout) {
  try {
    await page.waitForFunction(([s, t]) => { const e = document.querySelector(s); return !!e && e.textContent === t; },
      [sel, want], { timeout: timeout || 8000 });
  } catch (e) {
    assert.equal(await text(sel), want, sel);
  }
}
const waitToast = (want, timeout) => waitText('#toast', want, timeout);
// What the page last said, for failure messages.
const said = async () => await page.evaluate(() => JSON.stringify({ toast: document.getElementById('toast').textContent,
  note: document.getElementById('sh-note').textContent, orders: document.getElementById('or-list').textContent, page: curPage })) +
  (lab.client.exitCode !== null || lab.client.signalCode ? '; the client has exited (' + (lab.client.exitCode ?? lab.client.signalCode) + ')' : '');
async function shown(sel, timeout) {
  try {
    await page.locator(sel).waitFor({ timeout: timeout || 8000 });
  } catch (e) {
    assert.fail(sel + ' not shown; the page said ' + await said());
  }
}
async function until(what, fn, ms) {
  const end = Date.now() + (ms || 8000);
  while (Date.now() < end) {
    if (await fn()) return;
    await new Promise(r => setTimeout(r, 100));
  }
  assert.fail('timed out waiting for ' + what);
}
// The code the backend "mailed" for the address (its admin surface shows the last one).
async function mailedCode() {
  const r = await lab.labCall('/lab/captcha?email=' + encodeURIComponent(EMAIL));
  assert.equal(r.code, 200, JSON.stringify(r));
  assert.match(String(r.data.code), /^[A-Za-z0-9]{4,8}$/);
  return String(r.data.code);
}
// Asks for a code with the page's button and waits for the page to say it was sent.
async function sendCode(btn, err) {
  await page.click(btn);
  await waitText(err, '验证码已发送至邮箱，10 分钟内有效');
  return mailedCode();
}
async function signIn(pass) {
  await page.fill('#li-email', EMAIL);
  await page.fill('#li-pass', pass);
  await page.click('#li-btn');
}

before(async () => {
  lab = new Lab({ account: true, tickMs: 500 });
  await lab.up();
  const seeded = await lab.labCall('/lab/seed', {
    combos: [{ id: 1, name: '月卡', price: '15.00', day: 30 }, { id: 2, name: '年卡', price: '120.00', day: 365 }],
    countries: [
      { id: 1, name: '日本', name_en: 'Japan', code: 'JP', weight: 5, nodes: [
        { id: 21, name: '东京 01', server: '127.0.0.1', server_port: lab.nodePort, uuid: lab.uuid, network_type: 'tcp' },
        { id: 22, name: '东京 VIP', server: '127.0.0.1', server_port: lab.node2Port, uuid: lab.uuid, is_vip: 1 }] },
      { id: 2, name: '香港', name_en: 'Hong Kong', code: 'HK', weight: 1, nodes: [
        { id: 23, name: '香港 01', server: '127.0.0.1', server_port: lab.node2Port, uuid: lab.uuid, network_type: 'tcp' }] },
    ],
  });
  assert.equal(seeded.code, 200, JSON.stringify(seeded));
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
  const ctx = await browser.newContext({ viewport: { width: 420, height: 760 } });
  page = await ctx.newPage();
  page.on('request', r => {
    const u = new URL(r.url());
    if (u.protocol !== 'data:' && u.origin !== lab.control) outside.push(r.url());
  });
  page.on('pageerror', e => outside.push('page error: ' + e.message));
  page.on('console', m => { if (/Content.Security.Policy/i.test(m.text())) outside.push('policy: ' + m.text()); });
});
after(async () => {
  if (browser) await browser.close();
  if (lab) {
    // What the client and the backend logged, for a failure's story.
    fs.mkdirSync(SHOTS, { recursive: true });
    fs.writeFileSync(path.join(SHOTS, 'account-logs.txt'),
      Object.entries(lab.logs).map(([name, log]) => '==== ' + name + '\n' + log).join('\n'));
    await lab.down();
  }
  assert.deepEqual(outside, [], 'the page requested something outside the control origin, threw, or broke its policy');
});

test('registration with a mailed code, sign-in with a login code, the backend text for a wrong password', async () => {
  assert.equal((await lab.labCall('/lab/auth_config', { email_verify: true, login_email_verify: true })).code, 200);
  await page.goto(lab.control + '/');
  await page.locator('#pg-login').waitFor();
  await page.locator('#li-code-row').waitFor();

  await page.click('#li-toreg');
  await page.locator('#rg-code-row').waitFor();
  await page.fill('#rg-email', EMAIL);
  await page.fill('#rg-pass', password);
  await page.fill('#rg-pass2', password);
  // A made-up code before any was sent: the backend's refusal shows.
  await page.fill('#rg-code', '000000');
  await page.click('#rg-btn');
  await waitText('#rg-err', '验证码已失效，请重新获取');
  const code = await sendCode('#rg-send', '#rg-err');
  assert.match(await text('#rg-send'), /^\d+s 后重发$/);
  await page.fill('#rg-code', code);
  await page.click('#rg-btn');
  // The automatic sign-in after registering goes without a login code and is refused here:
  // the page lands on sign-in with the address filled in.
  await waitToast('注册成功，请登录');
  await page.locator('#pg-login').waitFor();
  assert.equal(await page.inputValue('#li-email'), EMAIL);
  assert.equal(await page.inputValue('#rg-pass'), '');

  // The lab grants the new account some time (what an administrator would do), so it can connect.
  assert.equal((await lab.labCall('/lab/account', { email: EMAIL, time_days: 30 })).code, 200);

  let c = await sendCode('#li-send', '#li-err');
  await page.fill('#li-code', c);
  await signIn('not-the-password');
  await waitText('#li-err', '邮箱或密码错误');
  await shot('login-wrong-password');

  // A code serves one attempt: a fresh one for the right password. The button waits 60 s before
  // sending again; the window opened anew starts without that wait.
  await page.reload();
  await page.locator('#li-code-row').waitFor();
  await page.fill('#li-email', EMAIL);
  c = await sendCode('#li-send', '#li-err');
  await page.fill('#li-code', c);
  await signIn(password);
  await page.locator('#pg-home').waitFor();
  assert.equal(await text('#h-name'), 'walker');
  assert.equal(await page.inputValue('#li-pass'), '');
  assert.match(await text('#h-exp'), /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
  const sessions = await lab.labCall('/lab/sessions?email=' + encodeURIComponent(EMAIL));
  assert.equal(sessions.data.filter(s => !s.revoked).length, 1, JSON.stringify(sessions));
});

test('the node chooser shows the lab\'s countries; connect through the picked node, fetch, disconnect', async () => {
  await page.click('#node-pill');
  await page.locator('#chooser').waitFor();
  await page.locator('.ch-row[data-id="api-21"]').waitFor();
  // Groups by weight (Hong Kong 1 before Japan 5), the smart line first.
  assert.deepEqual(await page.$$eval('#ch-list .ch-group', gs => gs.map(g => g.textContent)), ['香港 · 1 个节点', '日本 · 2 个节点']);
  assert.deepEqual(await page.$$eval('#ch-list .ch-row', rs => rs.map(r => r.dataset.id || 'auto')), ['auto', 'api-23', 'api-21', 'api-22']);
  assert.equal(await text('.ch-row[data-id="api-21"] .nm'), '东京 01', await page.innerHTML('#ch-list'));
  // The VIP node for an account without VIP: locked, and picking it says why.
  assert.equal(await text('.ch-row[data-id="api-22"] .st'), '需 VIP');
  await page.locator('.ch-row[data-id="api-22"]').click();
  await waitToast('该节点仅限 VIP 会员使用，请购买VIP会员');
  await shot('chooser');

  await page.locator('.ch-row[data-id="api-21"]').click();
  await waitToast('已选择节点，点击连接');
  assert.equal(await text('#pill-text'), '日本 · 东京 01');
  await page.click('#ring');
  await waitText('#h-state', '已连接', 20000);
  assert.equal((await lab.status()).connected.connected, true);
  assert.equal(await lab.socksGet('http://site.example/'), lab.siteBody);
  // The client tells the backend it is on the node.
  await until('presence on node 21', async () => (await lab.labCall('/lab/presence')).data.live.some(l => l.node_id === 21));
  await shot('connected');

  await page.click('#ring');
  await waitText('#h-state', '未连接', 10000);
  assert.equal((await lab.status()).connected.connected, false);
});

test('user centre: one check-in, the backend refuses a second; a password change signs out', async t => {
  await page.click('#h-checkin');
  await waitToast('签到成功，获得 1 小时时长');
  assert.equal(await text('#h-checkin'), '今日已签到 ✓');
  // The page remembers the day; forgetting that locally (once its quiet refresh of the user is
  // in) makes it ask again, and the backend says no.
  await page.waitForTimeout(1000);
  await page.evaluate(() => { checkedToday = false; user.checked_today = 0; localStorage.clear(); paintAccount(); });
  assert.equal(await text('#h-checkin'), '签到领时长');
  await page.click('#h-checkin');
  await waitToast('今日已签到，明天再来');
  // A refusal saying the day is done ("已签到" in it) marks the day on the page.
  await waitText('#h-checkin', '今日已签到 ✓', 2000);

  await page.click('#bottom-nav [data-nav=user]');
  await page.click('#pg-user [data-sub=password]');
  await page.fill('#pw-old', 'wrong-old-pass');
  await page.fill('#pw-new', 'second-pass');
  await page.fill('#pw-new2', 'second-pass');
  await page.click('#pw-btn');
  await waitText('#pw-err', '原密码错误');
  await page.fill('#pw-old', password);
  await page.click('#pw-btn');
  await page.locator('#pg-login').waitFor();
  await waitToast('密码修改成功，请重新登录');
  password = 'second-pass';
  const me = await (await fetch(lab.control + '/v1/acct/me')).json();
  assert.equal(me.msg, '未登录');
  const sessions = await lab.labCall('/lab/sessions?email=' + encodeURIComponent(EMAIL));
  assert.ok(sessions.data.every(s => s.revoked), JSON.stringify(sessions));

  // Sign-in codes off from here: the new password alone signs in, the old one no longer.
  assert.equal((await lab.labCall('/lab/auth_config', { email_verify: false, login_email_verify: false })).code, 200);
  await page.reload();
  await page.locator('#pg-login').waitFor();
  assert.equal(await page.isVisible('#li-code-row'), false);
  await signIn('first-pass');
  await waitText('#li-err', '邮箱或密码错误');
  await signIn(password);
  await page.locator('#pg-home').waitFor();
});

test('shop: a plan paid from the balance, and the order list shows it', async t => {
  assert.equal((await lab.labCall('/lab/account', { email: EMAIL, balance: '20.00' })).code, 200);
  await page.click('#bottom-nav [data-nav=shop]');
  await page.locator('#sh-plans .plan').first().waitFor();
  await until('the balance', async () => (await text('#sh-tiles [data-pay="3"] .sub')) === '¥20.00');
  // The lab's plans: names, prices, and the price per day from the plan's length.
  assert.deepEqual(await page.$$eval('#sh-plans .plan .pname', ps => ps.map(p => p.textContent)), ['月卡', '年卡']);
  assert.deepEqual(await page.$$eval('#sh-plans .plan .price', ps => ps.map(p => p.textContent)), ['15.0元', '120.0元']);
  assert.equal(await text('#sh-amount'), '¥15.00');
  assert.deepEqual(await page.$$eval('#sh-tiles .tile', ts => ts.map(t => t.firstChild.textContent)), ['USDT支付', '余额支付']);
  await shot('shop');
  await t.test('the price per day and the expected expiry come from the plan\'s length', async () => {
    assert.deepEqual(await page.$$eval('#sh-plans .plan > div.muted', ps => ps.map(p => p.textContent)), ['0.50元/天', '0.33元/天']);
    // Not VIP yet: 30 days from now (shown to the minute, in the machine's local time).
    const shownExp = new Date((await text('#sh-exp')).replace(' ', 'T')).getTime();
    assert.ok(Math.abs(shownExp - (Date.now() + 30 * 86400000)) < 5 * 60000, await text('#sh-exp'));
  });

  await page.click('#sh-tiles [data-pay="3"]');
  await page.click('#sh-buy');
  await shown('#bal-dlg');
  assert.equal(await text('#bal-text'), '当前余额 ¥20.00，支付后剩余 ¥5.00');
  await page.click('#bal-ok');
  await shown('#paid-dlg');
  assert.equal(await text('#paid-text'), '本次支付 ¥15.00，剩余余额 ¥5.00');
  // The backend made the account VIP: the page shows it after its quiet refresh.
  await until('the VIP user', async () => (await text('#u-type')) === 'VIP会员');
  const acct = await lab.labCall('/lab/account', { email: EMAIL });
  assert.equal(acct.data.balance, '5.00');
  assert.equal(acct.data.is_vip, 1);
  await page.click('#paid-ok');
  await page.locator('#pg-home').waitFor();

  await page.click('#bottom-nav [data-nav=user]');
  await page.click('#pg-user [data-sub=orders]');
  await shown('#or-list .or-card >> nth=0');
  const cards = await page.$$eval('#or-list .or-card', cs => cs.map(c => c.textContent));
  assert.equal(cards.length, 1, cards.join('\n'));
  assert.ok(cards[0].includes('余额支付') && cards[0].includes('¥15.00') && cards[0].includes('月卡'), cards[0]);
  await page.click('#sub-back');
  await page.locator('#pg-user').waitFor();
});

test('a sign-in of the same account elsewhere: the page shows why it was signed out', async () => {
  await page.click('#bottom-nav [data-nav=home]');
  await page.locator('#pg-home').waitFor();
  const other = await lab.labCall('/api/login', { email: EMAIL, password });
  assert.equal(other.code, 200, JSON.stringify(other));
  await shown('#pg-login', 10000);
  await waitToast(KICKED);
  assert.match(await page.getAttribute('#toast', 'class'), /error/);
  const st = await lab.status();
  assert.equal(st.kicked, KICKED);
  assert.equal(st.api_email, '', 'signed out in the client too');
  await shot('kicked');
});

// Last: it ends with an order paid.
test('a browser payment: the client opens the payment page, the lab marks it paid, the page and the order list show it',
  async () => {
  // The client hands the backend's payment page to the desktop's launcher (the fake xdg-open).
  await signIn(password);
  await page.locator('#pg-home').waitFor();
  await page.click('#bottom-nav [data-nav=shop]');
  await page.locator('#sh-plans .plan').first().waitFor();
  await page.click('#sh-tiles [data-pay="2"]');
  await page.click('#sh-buy');
  await shown('#pay-dlg');
  await until('the order number', async () => (await text('#pay-no')) !== '');
  const orderNo = await text('#pay-no');
  assert.equal(await text('#pay-state'), '等待支付…');
  assert.equal(await text('#pay-tip'), '付款页已在浏览器中打开，USDT 到账后 VIP 自动开通。');
  await until('the payment page opened', async () => lab.openedUrls().length === 1);
  assert.deepEqual(lab.openedUrls(), [lab.account + '/pay/' + orderNo]);
  await shot('pay-waiting');
  const paid = await lab.labCall('/lab/order', { order_no: orderNo, status: 'paid' });
  assert.equal(paid.code, 200, JSON.stringify(paid));
  await waitText('#pay-state', '支付成功，VIP 已开通', 10000);
  assert.equal(await text('#pay-tip'), '感谢购买，可以关闭此窗口。');
  await shot('pay-paid');
  await page.locator('#pay-dlg').waitFor({ state: 'hidden', timeout: 5000 });

  // Both orders in the list, the browser payment first.
  await page.click('#bottom-nav [data-nav=user]');
  await page.click('#pg-user [data-sub=orders]');
  await shown('#or-list .or-card >> nth=0');
  const cards = await page.$$eval('#or-list .or-card', cs => cs.map(c => c.textContent));
  assert.equal(cards.length, 2, cards.join('\n'));
  assert.ok(cards[0].includes(orderNo) && cards[0].includes('USDT支付'), cards[0]);
  assert.ok(cards[1].includes('余额支付') && cards[1].includes('¥15.00'), cards[1]);
  await shot('orders');
});
