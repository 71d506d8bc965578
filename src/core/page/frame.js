'use strict';
// The page frame: requests, page switching, the status poll, toasts, storage, themes, sizing,
// keyboard, start-up and the hooks the desktop and mobile hosts call.

if (typeof Promise.prototype.finally !== 'function') {
  Promise.prototype.finally = function (f) {
    return this.then(v => Promise.resolve(f()).then(() => v), e => Promise.resolve(f()).then(() => { throw e; }));
  };
}

const $ = id => document.getElementById(id);

// ---- page-wide state ----
let user = null, countries = [], allNodes = [], selectedId = '', checkedToday = false;
let curPage = '', lastOn = false, powerBusy = false, isMobile = false, curLang = 'zh-CN';
let toastCount = 0;

// ---- storage: every failure reads as empty ----
function sget(k) { try { return localStorage.getItem(k) || ''; } catch (e) { return ''; } }
function sset(k, v) { try { localStorage.setItem(k, v); } catch (e) { /* storage unavailable */ } }
function sdel(k) { try { localStorage.removeItem(k); } catch (e) { /* storage unavailable */ } }
function today() {
  const d = new Date(), p = n => String(n).padStart(2, '0');
  return d.getFullYear() + '-' + p(d.getMonth() + 1) + '-' + p(d.getDate());
}

// ---- requests ----
async function req(path, options, timeout) {
  const opts = Object.assign({ cache: 'no-store' }, options || {});
  let timer = null;
  if (typeof AbortController === 'function') {
    const ctl = new AbortController();
    opts.signal = ctl.signal;
    timer = setTimeout(() => ctl.abort(), timeout || 10000);
  }
  const aborted = e => e && e.name === 'AbortError' ? new Error('请求超时') : e;
  try {
    let r, text;
    try { r = await fetch(path, opts); text = await r.text(); } catch (e) { throw aborted(e); }
    if (r.status < 200 || r.status > 299) {
      const err = new Error(text.trim() || 'HTTP ' + r.status);
      err.status = r.status;
      throw err;
    }
    return JSON.parse(text);
  } finally {
    if (timer) clearTimeout(timer);
  }
}
function api(path, body, timeout) {
  return req(path, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body || {}) }, timeout);
}
function apiGET(path, timeout) { return req(path, { method: 'GET' }, timeout); }
function errText(e) { return (e && e.message) || String(e); }
// The refusal text of an answer: error first where an endpoint sends both.
function refusal(r, fallback) { return (r && (r.error || r.msg)) || fallback; }
const truthy = v => v === 1 || v === true || v === '1';

// ---- small shared helpers ----
function esc(s) {
  return String(s == null ? '' : s).replace(/[&<>"']/g, c => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c]));
}
function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text != null) e.textContent = text;
  return e;
}
const num = n => (typeof n === 'number' && isFinite(n) && n > 0) ? n : 0;
function fmtRate(n) {
  n = num(n);
  return n >= 1048576 ? (n / 1048576).toFixed(2) + ' m/s' : (n / 1024).toFixed(1) + ' k/s';
}
function fmtB(n) { return (num(n) / 1024).toLocaleString('en-US', { maximumFractionDigits: 1 }) + 'K'; }
function fmtDur(ms) {
  const s = Math.floor(num(ms) / 1000), p = v => String(v).padStart(2, '0');
  return p(Math.floor(s / 3600)) + ':' + p(Math.floor(s / 60) % 60) + ':' + p(s % 60);
}
const sleep = ms => new Promise(r => setTimeout(r, ms));

let toastTimer = null;
function toast(msg, isErr) {
  const t = $('toast');
  toastCount++;
  t.textContent = String(msg);
  t.className = 'toast' + (isErr ? ' error' : '');
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => t.classList.add('hidden'), 2400);
}
async function withBusy(btn, label, action) {
  if (btn.disabled) return;
  const old = btn.textContent;
  btn.disabled = true;
  btn.textContent = label;
  try { return await action(); } finally { btn.disabled = false; btn.textContent = old; }
}
function show(id, on) { $(id).classList.toggle('hidden', !on); }

// ---- pages ----
const PAGES = ['login', 'register', 'reset', 'home', 'shop', 'user', 'sub', 'routeset'];
const pageHooks = {};
function showPage(name) {
  curPage = name;
  for (const p of PAGES) show('pg-' + p, p === name);
  const nav = name === 'home' || name === 'shop' || name === 'user';
  show('bottom-nav', nav);
  for (const b of document.querySelectorAll('#bottom-nav button')) {
    b.classList.toggle('cur', b.dataset.nav === name);
    if (b.dataset.nav === name) b.setAttribute('aria-current', 'page'); else b.removeAttribute('aria-current');
  }
  window.scrollTo(0, 0);
  if (nav) fitZoom();
  if (pageHooks[name]) pageHooks[name]();
  refresh();
}

// ---- status poll ----
let polling = false, pollTimer = null, clientDown = false, recoveryHeld = 0;
let prevBytes = null, onSince = 0, firstStatusShown = false;
function schedulePoll() {
  clearTimeout(pollTimer);
  pollTimer = null;
  if (document.hidden) return;
  pollTimer = setTimeout(refresh, (lastOn || curPage === 'home') ? 1000 : 3000);
}
// The client came back: reload only once the page itself is served again, so that a client that
// dies again in between does not leave the window on the engine's error page.
async function reloadWhenServed() {
  try {
    const r = await fetch(location.pathname || '/', { cache: 'no-store' });
    if (r.ok && !recoveryHeld) { location.reload(); return true; }
  } catch (e) { /* still down */ }
  return false;
}
async function refresh() {
  if (polling) return null;
  polling = true;
  let s;
  try {
    s = await api('/v1/status', {}, 5000);
  } catch (e) {
    clientDown = true;
    polling = false;
    schedulePoll();
    return null;
  }
  if (clientDown && !recoveryHeld) {
    if (await reloadWhenServed()) return null;
    polling = false;
    schedulePoll();
    return null;
  }
  clientDown = false;
  polling = false;
  applyStatus(s);
  // Time to interactive: the first status on screen (read by the page benchmark).
  if (!firstStatusShown && performance.mark) { firstStatusShown = true; performance.mark('varkel-first-status'); }
  schedulePoll();
  return s;
}
function applyStatus(s) {
  if (s.kicked && user) {
    user = null;
    forgetNodes();
    closeChooser();
    showPage('login');
    toast(s.kicked, true);
  }
  const on = !!(s.connected && s.connected.connected);
  if (on && !lastOn) onSince = Date.now();
  lastOn = on;
  const u = s.usage || {};
  const now = Date.now(), up = num(u.up_bytes), down = num(u.down_bytes);
  let dr, ur;
  if (typeof u.down_rate === 'number' && typeof u.up_rate === 'number') {
    dr = u.down_rate; ur = u.up_rate;
  } else if (prevBytes) {
    const secs = Math.max(0.25, (now - prevBytes.t) / 1000);
    dr = Math.max(0, down - prevBytes.down) / secs;
    ur = Math.max(0, up - prevBytes.up) / secs;
  } else {
    dr = ur = 0;
  }
  prevBytes = { t: now, up, down };
  $('rate-down').textContent = '↓ ' + fmtRate(dr);
  $('rate-up').textContent = '↑ ' + fmtRate(ur);
  $('used').textContent = '已用 ' + fmtB(up + down);
  if (!powerBusy) {
    $('h-timer').textContent = on ? fmtDur(now - onSince) : '';
    paintRing(on ? 'on' : 'off');
  } else stepFromStatus(s);
  if (s.is_mobile === true) setMobile();
  $('route-val').textContent = (isMobile || s.mode === 'tun') ? '全局路由' : '智能路由';
}
document.addEventListener('visibilitychange', () => {
  if (document.hidden) { clearTimeout(pollTimer); pollTimer = null; } else refresh();
});

// ---- layout ----
function setMobile() {
  if (isMobile) return;
  isMobile = true;
  document.documentElement.classList.add('is-mobile');
  show('rt-mode-sec', false);
  fitZoom();
}
let zoom = 1;
function fitZoom() {
  const w = window.innerWidth, h = window.innerHeight, root = document.documentElement;
  zoom = w < 400 ? Math.max(0.85, w / 400) : Math.max(1, Math.min(1.5, w / 400, h / 720));
  root.style.zoom = zoom === 1 ? '' : String(zoom);
  const vh = h / zoom;
  root.style.setProperty('--vh', vh + 'px');
  const ring = Math.max(110, Math.min(isMobile ? 200 : 168, vh * 0.25));
  root.style.setProperty('--ring', ring + 'px');
  const nav = $('bottom-nav');
  if (!nav.classList.contains('hidden')) {
    const r = nav.getBoundingClientRect(), bottom = parseFloat(getComputedStyle(nav).bottom) || 0;
    root.style.setProperty('--navspace', (r.height / zoom + bottom + 14) + 'px');
  }
}
window.addEventListener('resize', fitZoom);

// ---- themes ----
const darkQuery = window.matchMedia ? window.matchMedia('(prefers-color-scheme: dark)') : null;
let curTheme = 'light';
function applyTheme(t) {
  curTheme = (t === 'dark' || t === 'system') ? t : 'light';
  if (curTheme === 'light') sdel('vk_theme'); else sset('vk_theme', curTheme);
  paintTheme();
}
function paintTheme() {
  const dark = curTheme === 'dark' || (curTheme === 'system' && !!darkQuery && darkQuery.matches);
  document.documentElement.classList.toggle('dark', dark);
}
if (darkQuery) {
  const f = () => { if (curTheme === 'system') paintTheme(); };
  if (darkQuery.addEventListener) darkQuery.addEventListener('change', f); else if (darkQuery.addListener) darkQuery.addListener(f);
}

// ---- keyboard and assistive technology ----
// Clickable rows, cards and tiles that are not buttons in the markup act as buttons: reachable
// with Tab and pressed with Enter or Space.
const ACTIONABLE = '.row.link, .ch-row, .or-card .copy';
function markActionable(root) {
  if (!root.querySelectorAll) return;
  const found = Array.from(root.querySelectorAll(ACTIONABLE));
  if (root.matches && root.matches(ACTIONABLE)) found.push(root);
  for (const e of found) {
    if (!e.hasAttribute('role')) e.setAttribute('role', 'button');
    if (!e.hasAttribute('tabindex')) e.tabIndex = 0;
  }
  // The row arrows are decoration, not part of a row's name.
  for (const c of root.querySelectorAll('.chev')) c.setAttribute('aria-hidden', 'true');
}
const NATIVE_KEYS = new Set(['BUTTON', 'INPUT', 'SELECT', 'TEXTAREA', 'A']);
// Fields that only show a placeholder are named after it; the name is translated with it.
function nameFields(root) {
  for (const f of root.querySelectorAll('input[placeholder], textarea[placeholder]')) {
    if (!f.hasAttribute('aria-label') && !(f.labels && f.labels.length)) f.setAttribute('aria-label', f.getAttribute('placeholder'));
  }
}

// Dialogs and the chooser: focus moves in when one opens and back to what opened it when it
// closes; Escape closes the topmost; Tab stays inside.
const DIALOG_CLOSE = { chooser: () => closeChooser(), 'admin-dlg': 'admin-cancel', 'upd-dlg': 'upd-later', diag: 'diag-close',
  'bal-dlg': 'bal-cancel', 'paid-dlg': 'paid-ok', 'pay-dlg': 'pay-close' };
const DIALOG_FIRST = { chooser: 'ch-search' };
const dialogOpeners = new Map();
function openDialogs() { return Array.from(document.querySelectorAll('.overlay')).filter(d => !d.classList.contains('hidden')); }
function focusables(root) {
  return Array.from(root.querySelectorAll('button, a[href], input, select, textarea, [tabindex]'))
    .filter(e => !e.disabled && e.tabIndex >= 0 && e.getClientRects().length > 0);
}
function dialogChanged(d) {
  const open = !d.classList.contains('hidden');
  if (open && !dialogOpeners.has(d)) {
    const from = document.activeElement;
    dialogOpeners.set(d, from && from !== document.body && !d.contains(from) ? from : null);
    const first = DIALOG_FIRST[d.id] ? $(DIALOG_FIRST[d.id]) : focusables(d)[0];
    (first || d).focus();
  } else if (!open && dialogOpeners.has(d)) {
    const from = dialogOpeners.get(d);
    dialogOpeners.delete(d);
    const a = document.activeElement;
    if (from && from.isConnected && (!a || a === document.body || d.contains(a))) from.focus();
  }
}
function watchDialogs() {
  if (typeof MutationObserver !== 'function') return;
  const mo = new MutationObserver(muts => { for (const m of muts) dialogChanged(m.target); });
  for (const d of document.querySelectorAll('.overlay')) {
    d.tabIndex = -1;
    mo.observe(d, { attributes: true, attributeFilter: ['class'] });
  }
}
function closeTopDialog() {
  const open = openDialogs();
  if (!open.length) return false;
  const d = open[open.length - 1], how = DIALOG_CLOSE[d.id];
  if (typeof how === 'function') how(); else if (how) $(how).click(); else show(d.id, false);
  return true;
}
function trapTab(e) {
  const open = openDialogs();
  if (!open.length) return;
  const d = open[open.length - 1], f = focusables(d);
  if (!f.length) { e.preventDefault(); d.focus(); return; }
  const a = document.activeElement, i = f.indexOf(a);
  if (!d.contains(a) || i < 0) { e.preventDefault(); f[e.shiftKey ? f.length - 1 : 0].focus(); return; }
  if (!e.shiftKey && i === f.length - 1) { e.preventDefault(); f[0].focus(); }
  else if (e.shiftKey && i === 0) { e.preventDefault(); f[f.length - 1].focus(); }
}

// A refusal that names its input (`field`) marks that input and puts the cursor there.
const FIELD_IDS = {
  login: { email: 'li-email', password: 'li-pass', captcha: 'li-code' },
  register: { email: 'rg-email', captcha: 'rg-code', password: 'rg-pass' },
  reset: { email: 'rs-email', captcha: 'rs-code', password: 'rs-pass' },
  password: { password: 'pw-old', new_password: 'pw-new' },
  bind: { code: 'bd-code' },
  address: { address: 'wd-new-addr', password: 'wd-pass' },
  withdraw: { amount: 'wd-amount' },
  ticket: { title: 'tk-title', content: 'tk-content' },
};
function markField(form, r) {
  const id = r && r.field && FIELD_IDS[form] ? FIELD_IDS[form][r.field] : '';
  const f = id ? $(id) : null;
  if (!f || !f.getClientRects().length) return false;
  f.classList.add('bad');
  f.setAttribute('aria-invalid', 'true');
  f.focus();
  return true;
}
function unmark(f) {
  if (!f || !f.classList || !f.classList.contains('bad')) return;
  f.classList.remove('bad');
  f.removeAttribute('aria-invalid');
}
document.addEventListener('input', e => unmark(e.target));

document.addEventListener('keydown', e => {
  if (e.key === 'Escape') { if (closeTopDialog()) e.preventDefault(); return; }
  if (e.key === 'Tab') { trapTab(e); return; }
  if (e.isComposing || e.keyCode === 229) return;
  const t = document.activeElement;
  if ((e.key === 'Enter' || e.key === ' ') && t && !NATIVE_KEYS.has(t.tagName) && /^(button|radio)$/.test(t.getAttribute('role') || '')) {
    e.preventDefault();
    t.click();
    return;
  }
  if (e.key !== 'Enter') return;
  const id = (t && t.id) || '';
  const forms = {
    'li-email': signIn, 'li-pass': signIn, 'li-code': signIn,
    'rg-email': register, 'rg-code': register, 'rg-pass': register, 'rg-pass2': register,
    'rs-code': resetPassword, 'rs-pass': resetPassword,
    'pw-old': changePassword, 'pw-new': changePassword, 'pw-new2': changePassword,
    'bd-code': bindClick,
  };
  if (forms[id]) { e.preventDefault(); forms[id](); }
});

// ---- diagnostics: five taps on the version, each within 1.5 s ----
let diagTaps = 0, diagLast = 0;
function diagTap() {
  const now = Date.now();
  diagTaps = (now - diagLast <= 1500) ? diagTaps + 1 : 1;
  diagLast = now;
  if (diagTaps >= 5) { diagTaps = 0; openDiag(); return true; }
  return false;
}
function openDiag() {
  const root = document.documentElement, cs = getComputedStyle(root);
  const box = id => { const r = $(id).getBoundingClientRect(); return id + ': ' + Math.round(r.left) + ',' + Math.round(r.top) + ' ' + Math.round(r.width) + 'x' + Math.round(r.height); };
  const css = f => (window.CSS && CSS.supports) ? CSS.supports(f) : false;
  const lines = [
    'userAgent: ' + navigator.userAgent,
    'viewport: ' + window.innerWidth + 'x' + window.innerHeight + ' dpr ' + window.devicePixelRatio + ' zoom ' + zoom,
    'vars: --ring ' + cs.getPropertyValue('--ring').trim() + ' --vh ' + cs.getPropertyValue('--vh').trim() + ' --navspace ' + cs.getPropertyValue('--navspace').trim(),
    'classes: ' + (root.className || '-'),
    'features: gap ' + !root.classList.contains('nogap') + ', fetch ' + (typeof fetch) + ', AbortController ' + (typeof AbortController) +
      ', MutationObserver ' + (typeof MutationObserver) + ', css zoom ' + css('zoom: 1') + ', inset ' + css('inset: 0'),
    box('acct-card'), box('ring'), box('node-pill'), box('route-card'),
    'document: ' + document.documentElement.scrollWidth + 'x' + document.documentElement.scrollHeight + ' page ' + curPage,
  ];
  $('diag-text').textContent = lines.join('\n');
  paintLogPath();
  show('diag', true);
  loadDesktop().then(paintLogPath);
}
function paintLogPath() { $('diag-log').textContent = (desktopInfo && desktopInfo.log_path) || '--'; }

// ---- hooks for hosts ----
function nativeBridge() {
  const n = window.VarkelNative;
  return n && typeof n.connect === 'function' ? n : null;
}
// The tray acts on the tunnel's current state: while the window is hidden no poll runs, so the
// last polled state may be old.
window.trayPower = async function () {
  const before = toastCount;
  try { applyStatus(await api('/v1/status', {}, 5000)); } catch (e) { /* acts on the last known state */ }
  await togglePower();
  if (toastCount !== before && typeof window.trayShow === 'function') window.trayShow();
};
// togglePower (home) is a global function declaration, so hosts find it on window as it is.

// ---- start ----
function gapWorks() {
  const d = document.createElement('div');
  d.style.display = 'flex'; d.style.flexDirection = 'column'; d.style.rowGap = '1px';
  d.appendChild(document.createElement('div')); d.appendChild(document.createElement('div'));
  document.body.appendChild(d);
  const ok = d.scrollHeight === 1;
  d.remove();
  return ok;
}
function wireFrame() {
  for (const b of document.querySelectorAll('#bottom-nav button')) b.addEventListener('click', () => showPage(b.dataset.nav));
  $('diag-close').addEventListener('click', () => show('diag', false));
  $('diag-copy').addEventListener('click', () => {
    const t = $('diag-text').textContent + '\nlog: ' + $('diag-log').textContent;
    if (navigator.clipboard) navigator.clipboard.writeText(t).catch(() => {});
  });
}
async function start() {
  if (!gapWorks()) document.documentElement.classList.add('nogap');
  if (/(^|[?&])mobile=1(&|$)/.test(location.search.slice(1))) setMobile();
  applyTheme(sget('vk_theme'));
  nameFields(document);
  markActionable(document);
  watchDialogs();
  if (typeof MutationObserver === 'function') {
    new MutationObserver(muts => { for (const m of muts) for (const n of m.addedNodes) markActionable(n); })
      .observe(document.body, { subtree: true, childList: true });
  }
  const lang = sget('vk_lang');
  if (lang === 'zh-TW' || lang === 'en') applyLang(lang);
  wireFrame();
  wireHome();
  wireAccount();
  wireShop();
  wireRefer();
  fitZoom();
  // The first status poll runs beside the user's load (they do not depend on each other), so the
  // ring and figures are filled in as early as the client answers; its answer also pre-fills the
  // sign-in e-mail when none is stored.
  const first = refresh();
  const email = sget('vk_email');
  if (email) $('li-email').value = email;
  else {
    first.then(s => {
      if (s && s.api_email && !$('li-email').value) $('li-email').value = s.api_email;
    }).catch(() => {});
  }
  paintPill();
  await loadMe();
  showPage(user ? 'home' : 'login');
  setTimeout(() => checkUpdate(true), 1500);
}
if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start); else start();
