// Keyboard and assistive technology, contrast in both themes, the connect that shows its steps
// and its failure, marked fields, and the desktop settings rows.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { chromium } = require('playwright-core');
const { Lab } = require('./lab');
const { AccountStandIn } = require('./standin');
const { fill, walkScreens } = require('./screens');

const SHOTS = process.env.VARKEL_PAGE_OUT || path.resolve(__dirname, '../../build/test-output/page');
let lab, browser, standin;
const problems = [];

before(async () => {
  lab = new Lab();
  await lab.up();
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
});
after(async () => {
  if (browser) await browser.close();
  if (lab) await lab.down();
  assert.deepEqual(problems, [], 'the page threw');
});

async function open(opts) {
  opts = opts || {};
  standin = new AccountStandIn();
  fill(standin);
  const ctx = await browser.newContext({ viewport: { width: 420, height: 760 } });
  await standin.install(ctx);
  const page = await ctx.newPage();
  page.on('pageerror', e => problems.push(e.message));
  await page.addInitScript(o => {
    if (o.lang) localStorage.setItem('vk_lang', o.lang);
    if (o.theme) localStorage.setItem('vk_theme', o.theme);
  }, opts);
  await page.goto(lab.control + '/');
  await page.locator('#pg-home').waitFor();
  return page;
}
const text = (page, sel) => page.evaluate(s => document.querySelector(s).textContent, sel);
const shown = (page, id) => page.evaluate(i => !document.getElementById(i).classList.contains('hidden'), id);
const active = page => page.evaluate(() => { const a = document.activeElement; return a ? a.id || a.textContent.trim() : ''; });
const waitFor = (page, fn, arg) => page.waitForFunction(fn, arg, { timeout: 8000 });
async function shot(page, name) {
  fs.mkdirSync(SHOTS, { recursive: true });
  await page.waitForTimeout(250);
  await page.screenshot({ path: path.join(SHOTS, name + '.png') });
}

// ---- names, roles and contrast over every screen ----
const CONTROL_ROLES = new Set(['button', 'link', 'textbox', 'checkbox', 'combobox', 'radio', 'switch', 'searchbox', 'menuitem',
  'tab', 'slider', 'spinbutton', 'listbox']);
async function unnamedControls(cdp) {
  const { nodes } = await cdp.send('Accessibility.getFullAXTree');
  const bad = [];
  let controls = 0;
  for (const n of nodes) {
    if (n.ignored || !n.role || !CONTROL_ROLES.has(n.role.value)) continue;
    controls++;
    const name = ((n.name && n.name.value) || '').trim();
    // No name, a name left in Chinese, or the row arrow read out as part of it.
    if (!name || /[\u4e00-\u9fff›]/.test(name)) bad.push(n.role.value + ' "' + name + '"');
  }
  return { bad, controls };
}
// Clickable things (a pointer cursor, outermost) that a keyboard cannot reach or that have no role.
function unreachableClickables() {
  const native = e => e.matches('button, a[href], input, select, textarea, label');
  const bad = [];
  for (const e of document.querySelectorAll('body *')) {
    if (!e.getClientRects().length || getComputedStyle(e).cursor !== 'pointer') continue;
    if (e.parentElement && getComputedStyle(e.parentElement).cursor === 'pointer') continue;
    if (native(e) || e.closest('label')) continue;
    const role = e.getAttribute('role') || '';
    if (!/^(button|radio|link|checkbox|switch|tab)$/.test(role) || e.tabIndex < 0) bad.push((e.id || e.className) + ': ' + e.textContent.trim().slice(0, 30));
  }
  return bad;
}
// WCAG contrast of every visible text against what it sits on (semi-transparent layers blended,
// every stop of a gradient tried, the worst counted), and of placeholders.
function lowContrast(min) {
  const rgba = s => { const m = /rgba?\(([^)]+)\)/.exec(s); if (!m) return null; const p = m[1].split(/[\s,/]+/).filter(Boolean).map(Number); return [p[0], p[1], p[2], p.length > 3 ? p[3] : 1]; };
  const over = (top, under) => { const a = top[3]; return [0, 1, 2].map(i => top[i] * a + under[i] * (1 - a)).concat(1); };
  const lum = c => { const [r, g, b] = c.slice(0, 3).map(v => { v /= 255; return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4); }); return 0.2126 * r + 0.7152 * g + 0.0722 * b; };
  const ratio = (a, b) => { const x = lum(a), y = lum(b); return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05); };
  // The backgrounds that may lie under e: the list of candidate colours, opaque.
  function backgrounds(e) {
    const chain = [];
    for (let x = e; x; x = x.parentElement) chain.push(x);
    let under = [[255, 255, 255, 1]];
    for (let i = chain.length - 1; i >= 0; i--) {
      const cs = getComputedStyle(chain[i]);
      const stops = (cs.backgroundImage.match(/rgba?\([^)]+\)/g) || []).map(rgba);
      const color = rgba(cs.backgroundColor);
      if (color && color[3] > 0) under = under.map(u => over(color, u));
      if (stops.length) under = stops.flatMap(s => under.map(u => over(s, u)));
    }
    return under;
  }
  const bad = [];
  const check = (e, color, what) => {
    let alpha = color[3];
    for (let x = e; x; x = x.parentElement) alpha *= parseFloat(getComputedStyle(x).opacity);
    for (const bg of backgrounds(e)) {
      const fg = over([color[0], color[1], color[2], alpha], bg);
      const r = ratio(fg, bg);
      if (r < min) { bad.push(what + ' ' + r.toFixed(2) + ' (' + (e.id || e.className || e.tagName) + ')'); return; }
    }
  };
  const seen = e => { for (let x = e; x; x = x.parentElement) { const cs = getComputedStyle(x); if (cs.display === 'none' || cs.visibility === 'hidden') return false; } return e.getClientRects().length > 0; };
  for (const e of document.querySelectorAll('body *')) {
    if (!seen(e) || e.closest(':disabled, svg')) continue;
    const own = Array.from(e.childNodes).some(n => n.nodeType === 3 && n.nodeValue.trim());
    if (own) check(e, rgba(getComputedStyle(e).color), JSON.stringify(e.textContent.trim().slice(0, 24)));
    if (e.matches('input[placeholder], textarea[placeholder]') && !e.value) check(e, rgba(getComputedStyle(e, '::placeholder').color), 'placeholder ' + JSON.stringify(e.placeholder));
  }
  return bad;
}

test('every screen: each control has a role and a name in the current language, nothing clickable is out of keyboard reach', async () => {
  const page = await open({ lang: 'en' });
  const cdp = await page.context().newCDPSession(page);
  const bad = [];
  let controls = 0;
  await walkScreens(page, async name => {
    const r = await unnamedControls(cdp);
    controls += r.controls;
    for (const b of r.bad) bad.push(name + ': unnamed or untranslated ' + b);
    for (const b of await page.evaluate(unreachableClickables)) bad.push(name + ': not reachable ' + b);
  });
  assert.deepEqual(bad, []);
  assert.ok(controls > 200, 'the tree holds the controls of every screen (' + controls + ')');
  await page.context().close();
});

test('the checks catch a nameless control, a bare clickable row and muted grey text', async () => {
  const page = await open();
  const cdp = await page.context().newCDPSession(page);
  await page.evaluate(() => {
    showPage('user');
    const b = document.createElement('button');
    b.innerHTML = '<svg viewBox="0 0 2 2"></svg>';
    const row = document.createElement('div');
    row.style.cursor = 'pointer';
    row.textContent = 'clickable';
    row.style.color = '#8a93a6';
    $('pg-user').append(b, row);
  });
  assert.equal((await unnamedControls(cdp)).bad.filter(b => b === 'button ""').length, 1);
  assert.deepEqual(await page.evaluate(unreachableClickables), [': clickable']);
  assert.equal((await page.evaluate(lowContrast, 4.5)).filter(b => b.startsWith('"clickable"')).length, 1);
  await page.context().close();
});

for (const theme of ['light', 'dark']) {
  test('contrast: every text and placeholder at 4.5:1 or better, ' + theme + ' theme', async () => {
    const page = await open({ theme: theme === 'dark' ? 'dark' : '' });
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains('dark')), theme === 'dark');
    const bad = [];
    await walkScreens(page, async name => {
      for (const b of await page.evaluate(lowContrast, 4.5)) bad.push(name + ': ' + b);
    });
    assert.deepEqual(bad, []);
    await page.context().close();
  });
}

// ---- keyboard ----
test('keyboard: rows take Tab, Enter and Space, show a focus ring; the chooser and dialogs hold and return focus', async () => {
  const page = await open();
  await page.evaluate(() => showPage('user'));
  await page.focus('#u-lang');
  const order = [];
  for (let i = 0; i < 20; i++) { await page.keyboard.press('Tab'); order.push(await active(page)); }
  for (const want of ['我的订单›', '修改密码›', '常见问题›', 'u-site', 'u-update']) assert.ok(order.includes(want), want + ' in ' + order.join(', '));
  // The ring is drawn where keyboard focus is: 2 CSS pixels at the page's zoom.
  const ring = await page.evaluate(() => { const cs = getComputedStyle(document.activeElement); return [cs.outlineStyle, parseFloat(cs.outlineWidth) * zoom]; });
  assert.equal(ring[0], 'solid');
  assert.ok(ring[1] > 1.9, 'outline ' + ring[1]);
  for (const [key, row, panel] of [['Enter', '[data-sub=orders]', 'sub-orders'], [' ', '[data-sub=password]', 'sub-password']]) {
    await page.evaluate(() => showPage('user'));
    await page.focus(row);
    await page.keyboard.press(key === ' ' ? 'Space' : key);
    await waitFor(page, id => !document.getElementById(id).classList.contains('hidden'), panel);
  }

  // The chooser: Enter on the pill opens it with the cursor in the search, Tab stays inside,
  // Space on a row picks it, Escape closes it and focus is back on the pill.
  await page.evaluate(() => showPage('home'));
  await page.focus('#node-pill');
  await page.keyboard.press('Enter');
  await waitFor(page, () => document.querySelectorAll('#ch-list .ch-row').length > 3);
  assert.equal(await active(page), 'ch-search');
  for (let i = 0; i < 12; i++) {
    await page.keyboard.press('Tab');
    assert.ok(await page.evaluate(() => document.getElementById('chooser').contains(document.activeElement)), 'focus left the chooser');
  }
  const picked = page.waitForRequest(r => r.url().endsWith('/v1/select_node'));
  await page.focus('#ch-list .ch-row');
  await page.keyboard.press('Space');
  assert.deepEqual(JSON.parse((await picked).postData()), { id: 'auto' });
  if (await shown(page, 'chooser')) {
    await page.keyboard.press('Escape');
    assert.equal(await shown(page, 'chooser'), false);
  }
  assert.equal(await active(page), 'node-pill');

  // A dialog: focus moves in, Tab cycles inside, Escape closes it and gives focus back.
  await page.evaluate(() => showPage('user'));
  await page.focus('#u-update');
  await page.evaluate(() => openUpdate({ latest: '2.0.0', current: '1.0.0' }));
  assert.equal(await active(page), 'upd-later');
  await page.keyboard.press('Tab');
  assert.equal(await active(page), 'upd-dl');
  await page.keyboard.press('Tab');
  assert.equal(await active(page), 'upd-later');
  await page.keyboard.press('Shift+Tab');
  assert.equal(await active(page), 'upd-dl');
  await page.keyboard.press('Escape');
  assert.equal(await shown(page, 'upd-dlg'), false);
  assert.equal(await active(page), 'u-update');
  await page.context().close();
});

test('Enter in the invitation field arms and then binds; refusals naming a field mark and focus it; the ticket link', async () => {
  const page = await open();
  await page.evaluate(() => openSub('bind'));
  await waitFor(page, () => !document.getElementById('bd-tip').classList.contains('hidden'));
  await page.fill('#bd-code', 'ab c1');
  await page.press('#bd-code', 'Enter');
  assert.equal(await text(page, '#bd-btn'), '确认绑定 ABC1（不可更改）');
  assert.equal(standin.calls.filter(c => c.path === '/v1/acct/bind_invite').length, 0, 'the first Enter only arms');
  await page.press('#bd-code', 'Enter');
  await waitFor(page, () => document.getElementById('bd-err').textContent === '邀请码不存在');
  assert.deepEqual(standin.calls.filter(c => c.path === '/v1/acct/bind_invite').map(c => c.body), [{ code: 'ABC1' }]);
  const mark = id => page.evaluate(i => { const f = document.getElementById(i); return [f.classList.contains('bad'), f.getAttribute('aria-invalid'), document.activeElement === f]; }, id);
  assert.deepEqual(await mark('bd-code'), [true, 'true', true]);
  await page.keyboard.type('x');
  assert.deepEqual(await mark('bd-code'), [false, null, true], 'typing clears the mark');

  // The other forms, table-driven: the refusal's field names the input that gets the mark.
  const cases = [
    ['login', async () => { await page.fill('#li-email', 'lab@example.com'); await page.fill('#li-pass', 'wrong'); await page.click('#li-btn'); }, 'li-pass'],
    ['sub', async () => { await page.evaluate(() => openSub('withdraw')); await page.waitForTimeout(300);
      await page.fill('#wd-new-addr', 'T' + '2'.repeat(33)); await page.fill('#wd-pass', 'nope'); await page.click('#wd-save'); }, 'wd-pass'],
  ];
  for (const [pg, act, id] of cases) {
    if (pg === 'login') await page.evaluate(() => showPage('login'));
    await act();
    await waitFor(page, i => document.getElementById(i).classList.contains('bad'), id);
    assert.deepEqual(await mark(id), [true, 'true', true], id);
  }
  await page.evaluate(() => openSub('ticket'));
  assert.equal((await text(page, '#tk-list')).trim(), '工单列表 ›');
  assert.equal(await page.getAttribute('#tk-list', 'href'), '#');
  await page.context().close();
});

// ---- the connect that explains itself ----
// Holds the client's connect answer until released; the status may be told the tunnel is up.
async function holdConnect(page) {
  const h = { tunnelUp: false, mode: '', answer: null, disconnects: 0 };
  h.held = new Promise(r => { h.release = a => { h.answer = a; r(); }; });
  await page.route('**/v1/connect', async route => { await h.held; await route.fulfill({ json: h.answer }); });
  await page.route('**/v1/status', async route => {
    try {
      const resp = await route.fetch();
      const j = await resp.json();
      if (h.tunnelUp) j.connected = Object.assign({}, j.connected, { connected: true });
      if (h.mode) j.mode = h.mode;
      await route.fulfill({ response: resp, json: j });
    } catch (e) {
      // A poll still in flight when the test closes its context has nowhere to go.
      if (!/has been closed/.test(String(e && e.message))) throw e;
    }
  });
  page.on('request', r => { if (r.url().endsWith('/v1/disconnect') && r.method() === 'POST') h.disconnects++; });
  return h;
}
const ring = page => page.evaluate(() => ({
  cls: document.getElementById('ring').className.replace('ring ', ''), state: document.getElementById('h-state').textContent,
  step: document.getElementById('h-step').classList.contains('hidden') ? '' : document.getElementById('h-step').textContent,
  cancel: !document.getElementById('h-cancel').classList.contains('hidden'),
  details: !document.getElementById('h-fail').classList.contains('hidden'),
  detail: document.getElementById('h-detail').classList.contains('hidden') ? '' : document.getElementById('h-detail').textContent,
}));

const REFUSAL = '节点连接失败: vmess: dial server 127.0.0.1:9: connection refused';
for (const [mode, last] of [['socks', '正在设置系统代理…'], ['tun', '正在启动全局路由…']]) {
  test('connect in ' + mode + ' mode: steps under the ring, then a failure that stays with its details', async () => {
    const page = await open();
    const h = await holdConnect(page);
    h.mode = mode;
    await page.evaluate(() => { selectedId = 'auto'; paintPill(); });
    await page.click('#ring');
    assert.deepEqual(await ring(page), { cls: 'busy', state: '连接中…', step: '正在检查节点…', cancel: true, details: false, detail: '' });
    await waitFor(page, () => document.getElementById('h-step').textContent === '正在连接节点…');
    h.tunnelUp = true;
    await waitFor(page, s => document.getElementById('h-step').textContent === s, last);
    if (mode === 'socks') await shot(page, 'connect-step-zh-CN');
    h.tunnelUp = false;
    h.release({ ok: false, error: REFUSAL, msg: REFUSAL });
    await waitFor(page, () => document.getElementById('ring').classList.contains('failed'));
    assert.deepEqual(await ring(page), { cls: 'failed', state: '节点连接失败', step: '', cancel: false, details: true, detail: '' });
    await page.click('#h-details');
    assert.equal((await ring(page)).detail, 'vmess: dial server 127.0.0.1:9: connection refused');
    assert.equal(await page.getAttribute('#h-details', 'aria-expanded'), 'true');
    // Still there after the toast is gone and several polls.
    await page.waitForTimeout(3500);
    assert.equal((await ring(page)).state, '节点连接失败');
    if (mode === 'socks') {
      await shot(page, 'connect-failed-zh-CN');
      for (const lang of ['en', 'zh-TW']) {
        await page.evaluate(l => applyLang(l), lang);
        assert.equal((await ring(page)).state, lang === 'en' ? 'Node connection failed' : '節點連接失敗');
        await shot(page, 'connect-failed-' + lang);
      }
      await page.evaluate(() => applyLang('zh-CN'));
    }
    // The next action clears it.
    await page.click('#ring');
    const r = await ring(page);
    assert.equal(r.cls, 'busy');
    assert.equal(r.details, false);
    await page.context().close();
  });
}

test('cancelling a connect sends the disconnect, and the late answer changes nothing', async () => {
  const page = await open({ lang: 'en' });
  const h = await holdConnect(page);
  await page.evaluate(() => { selectedId = 'auto'; paintPill(); });
  await page.click('#ring');
  await waitFor(page, () => document.getElementById('h-step').textContent === 'Connecting to the node…');
  await shot(page, 'connect-step-en');
  await page.click('#h-cancel');
  await waitFor(page, () => document.getElementById('ring').classList.contains('off'));
  assert.equal(h.disconnects, 1);
  assert.deepEqual(await ring(page), { cls: 'off', state: 'Not connected', step: '', cancel: false, details: false, detail: '' });
  h.release({ ok: false, error: REFUSAL, msg: REFUSAL });
  await page.waitForTimeout(1500);
  assert.equal((await ring(page)).cls, 'off', 'the cancelled connect leaves no failure');
  await page.context().close();
});

// ---- desktop settings ----
test('desktop rows: the client state shown, each switch saved, a refusal puts it back, 404 hides the rows; log path in diagnostics', async () => {
  const page = await open();
  standin.desktop = { autostart: false, connect_on_start: true, log_path: '/home/lab/.local/state/Varkel/varkel-client.log' };
  await page.evaluate(() => showPage('user'));
  await waitFor(page, () => !document.querySelector('.desk-row').classList.contains('hidden'));
  const boxes = () => page.evaluate(() => [document.getElementById('u-autostart').checked, document.getElementById('u-autoconn').checked]);
  assert.deepEqual(await boxes(), [false, true]);
  const posts = () => standin.calls.filter(c => c.path === '/v1/desktop' && c.method === 'POST').map(c => c.body);
  await page.click('#u-autostart');
  await waitFor(page, () => document.getElementById('u-autostart').checked && !document.getElementById('u-autostart').disabled);
  assert.deepEqual(posts(), [{ autostart: true }]);
  assert.equal(standin.desktop.autostart, true);
  standin.desktopRefuse = '无法写入自启动项';
  await page.click('#u-autoconn');
  await waitFor(page, () => document.getElementById('toast').textContent === '无法写入自启动项');
  assert.ok(await page.evaluate(() => document.getElementById('toast').classList.contains('error')));
  await waitFor(page, () => !document.getElementById('u-autoconn').disabled);
  assert.deepEqual(await boxes(), [true, true], 'the refused switch is back');
  assert.deepEqual(posts().pop(), { connect_on_start: false });
  await shot(page, 'desktop-rows-zh-CN');
  for (const lang of ['en', 'zh-TW']) {
    await page.evaluate(l => applyLang(l), lang);
    const labels = await page.evaluate(() => Array.from(document.querySelectorAll('.desk-row span')).map(s => s.textContent));
    assert.deepEqual(labels, lang === 'en' ? ['Start at login', 'Connect on start'] : ['開機自啟動', '啟動時自動連接']);
    await shot(page, 'desktop-rows-' + lang);
  }
  await page.evaluate(() => applyLang('zh-CN'));

  // Five taps on the version: the diagnostics show the log file.
  for (let i = 0; i < 5; i++) await page.click('#u-version');
  await page.locator('#diag').waitFor();
  await waitFor(page, () => document.getElementById('diag-log').textContent.startsWith('/'));
  assert.equal(await text(page, '#diag-log'), '/home/lab/.local/state/Varkel/varkel-client.log');
  await page.keyboard.press('Escape');
  assert.equal(await shown(page, 'diag'), false);

  standin.desktopMissing = true;
  await page.evaluate(() => showPage('user'));
  await waitFor(page, () => document.querySelector('.desk-row').classList.contains('hidden'));
  assert.equal(await page.evaluate(() => document.querySelectorAll('.desk-row.hidden').length), 2);
  await page.context().close();
});
