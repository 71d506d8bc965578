// Sign-in, registration, password reset, the account card and check-in, the user centre and its
// second-level page, password change, switching account, and the version check.

const EMAIL_RE = /^[^@\s]+@[^@\s]+\.[^@\s]+$/;
const CODE_RE = /^[A-Za-z0-9]{4,8}$/;
const ICON_CROWN = '<svg viewBox="0 0 24 24"><path d="M3 8l4 4 5-7 5 7 4-4-2 11H5z" fill="currentColor"/></svg>';
const ICON_PERSON = '<svg viewBox="0 0 24 24"><circle cx="12" cy="8" r="4" fill="currentColor"/><path d="M4 21a8 8 0 0 1 16 0z" fill="currentColor"/></svg>';
let authCfg = { email_verify: false, login_email_verify: false };

function formErr(id, text, ok) { const e = $(id); e.textContent = text || ''; e.classList.toggle('ok', !!ok); }
function emailProblem(v) { return !v ? '请输入邮箱' : EMAIL_RE.test(v) ? '' : '邮箱格式不正确'; }

async function loadAuthConfig() {
  try {
    const r = await apiGET('/v1/acct/auth_config');
    const d = (r && r.ok && r.data) || {};
    authCfg = { email_verify: truthy(d.email_verify), login_email_verify: truthy(d.login_email_verify) };
  } catch (e) {
    authCfg = { email_verify: false, login_email_verify: false };
  }
  show('li-code-row', authCfg.login_email_verify);
  show('rg-code-row', authCfg.email_verify);
}

// ---- the e-mailed code buttons ----
const codeTimers = {};
async function sendCode(btnId, emailId, errId, path) {
  const btn = $(btnId);
  if (btn.disabled) return;
  const email = $(emailId).value.trim();
  const bad = emailProblem(email);
  if (bad) { formErr(errId, bad); return; }
  formErr(errId, '');
  btn.disabled = true;
  btn.textContent = '发送中…';
  const restore = () => { btn.disabled = false; btn.textContent = '获取验证码'; };
  try {
    const r = await api(path, { email }, 20000);
    if (!r || !r.ok) { formErr(errId, (r && r.msg) || '发送失败'); restore(); return; }
  } catch (e) {
    formErr(errId, '发送失败：' + errText(e));
    restore();
    return;
  }
  formErr(errId, '验证码已发送至邮箱，10 分钟内有效', true);
  let left = 60;
  btn.textContent = left + 's 后重发';
  clearInterval(codeTimers[btnId]);
  codeTimers[btnId] = setInterval(() => {
    left--;
    if (left <= 0) { clearInterval(codeTimers[btnId]); restore(); } else btn.textContent = left + 's 后重发';
  }, 1000);
}

// ---- sign-in, registration, reset ----
async function finishSignIn(email, message) {
  sset('vk_email', email);
  await loadMe();
  if (!user) {
    $('li-email').value = email;
    showPage('login');
    toast(message ? message.split('，')[0] + '，请登录' : '请登录');
    return;
  }
  showPage('home');
  if (message) toast(message);
}
function signIn() {
  const btn = $('li-btn');
  return withBusy(btn, '登录中…', async () => {
    formErr('li-err', '');
    const email = $('li-email').value.trim(), password = $('li-pass').value, code = $('li-code').value.trim();
    const bad = emailProblem(email) || (!password ? '请输入密码' : '') ||
      (authCfg.login_email_verify && !CODE_RE.test(code) ? '请输入邮件中的验证码' : '');
    if (bad) { formErr('li-err', bad); return; }
    let r;
    try {
      r = await api('/v1/acct/login', { email, password, captcha: authCfg.login_email_verify ? code : '' });
    } catch (e) { formErr('li-err', '登录失败：' + errText(e)); return; }
    if (!r || !r.ok) { formErr('li-err', (r && r.msg) || '登录失败'); markField('login', r); return; }
    $('li-pass').value = '';
    $('li-code').value = '';
    if (!$('li-remember').checked) {
      sdel('vk_email');
      await loadMe();
      showPage('home');
    } else await finishSignIn(email);
  });
}
function register() {
  return withBusy($('rg-btn'), '注册中…', async () => {
    formErr('rg-err', '');
    const email = $('rg-email').value.trim(), code = $('rg-code').value.trim();
    const p1 = $('rg-pass').value, p2 = $('rg-pass2').value;
    const bad = emailProblem(email) || (authCfg.email_verify && !CODE_RE.test(code) ? '请输入邮件中的验证码' : '') ||
      (p1.length < 6 ? '密码至少 6 位' : '') || (p1 !== p2 ? '两次输入的密码不一致' : '');
    if (bad) { formErr('rg-err', bad); return; }
    let r;
    try {
      r = await api('/v1/acct/register', { email, password: p1, captcha: authCfg.email_verify ? code : '' });
    } catch (e) { formErr('rg-err', '注册失败：' + errText(e)); return; }
    if (!r || !r.ok) { formErr('rg-err', (r && r.msg) || '注册失败'); markField('register', r); return; }
    $('rg-pass').value = '';
    $('rg-pass2').value = '';
    $('rg-code').value = '';
    await finishSignIn(email, '注册成功，已自动登录');
  });
}
function resetPassword() {
  return withBusy($('rs-btn'), '提交中…', async () => {
    formErr('rs-err', '');
    const email = $('rs-email').value.trim(), captcha = $('rs-code').value.trim(), password = $('rs-pass').value;
    const bad = emailProblem(email) || (!CODE_RE.test(captcha) ? '请输入邮件中的验证码' : '') ||
      (password.length < 6 ? '新密码至少 6 位' : '');
    if (bad) { formErr('rs-err', bad); return; }
    let r;
    try { r = await api('/v1/acct/reset', { email, captcha, password }); } catch (e) { formErr('rs-err', '重置失败：' + errText(e)); return; }
    if (!r || !r.ok) { formErr('rs-err', (r && r.msg) || '重置失败'); markField('reset', r); return; }
    $('rs-code').value = '';
    $('rs-pass').value = '';
    user = null;
    forgetNodes();
    paintAccount();
    $('li-email').value = email;
    showPage('login');
    toast('密码已重置，请用新密码登录');
  });
}

// ---- the user ----
function displayName(u) {
  if (!u) return '用户';
  if (u.nickname) return String(u.nickname);
  const e = String(u.email || '');
  if (e.indexOf('@') > 0) return e.slice(0, e.indexOf('@'));
  return '用户' + (u.id != null ? u.id : '');
}
function expiryOf(u) { return u ? String((isVip(u) ? u.expire_time_vip : u.expire_time) || '') : ''; }
async function loadMe(quiet) {
  let got = null;
  try {
    const r = await apiGET('/v1/acct/me');
    if (r && r.ok && r.data && r.data.user) got = r.data.user;
  } catch (e) { /* nobody */ }
  if (quiet && !got) return;
  user = got;
  checkedToday = !!user && (truthy(user.checked_today) || sget('vk_checkin_' + user.id) === today());
  paintAccount();
  if (user) await loadNodes(); else forgetNodes();
}
function paintAccount() {
  const u = user, vip = isVip(u);
  $('h-name').textContent = displayName(u);
  $('h-type').textContent = u ? (vip ? '（VIP）' : '（普通用户）') : '';
  $('h-exp-label').textContent = vip ? 'VIP到期：' : '到期时间：';
  $('h-exp').textContent = u ? (expiryOf(u) || '未开通') : '--';
  const ci = $('h-checkin');
  show('h-checkin', !vip);
  ci.textContent = checkedToday ? '今日已签到 ✓' : '签到领时长';
  ci.classList.toggle('done', checkedToday);
  $('u-icon').innerHTML = vip ? ICON_CROWN : ICON_PERSON; // built-in icons only
  $('u-icon').classList.toggle('vip', vip);
  $('u-name').textContent = displayName(u);
  $('u-type').textContent = vip ? 'VIP会员' : '普通用户';
  $('u-exp-label').textContent = vip ? 'VIP到期' : '到期时间';
  $('u-exp').textContent = u ? (expiryOf(u) || '未开通') : '--';
  show('u-bind', !(u && truthy(u.invite_bound)));
}

// ---- check-in ----
let checkinBusy = false;
function markChecked() {
  checkedToday = true;
  if (user) sset('vk_checkin_' + user.id, today());
  paintAccount();
}
async function checkin() {
  if (!user) { showPage('login'); return; }
  if (checkedToday) { toast('今日已签到'); return; }
  if (checkinBusy) return;
  checkinBusy = true;
  try {
    const r = await api('/v1/acct/checkin', {});
    if (!r || !r.ok) {
      const m = (r && r.msg) || '';
      if (m.indexOf('已签到') >= 0) { markChecked(); loadMe(true); }
      toast(m || '签到失败', true);
      return;
    }
    markChecked();
    const d = r.data || {};
    if (d.expire_time && user) {
      user.expire_time = d.expire_time;
      user.has_time = 1;
      user.checked_today = 1;
      paintAccount();
    }
    toast('签到成功，获得 1 小时时长');
    loadMe(true);
  } catch (e) {
    toast('签到失败：' + errText(e), true);
  } finally {
    checkinBusy = false;
  }
}

// ---- user centre and the second-level page ----
const SUB_TITLES = { profile: '用户信息', password: '修改密码', orders: '我的订单', bind: '绑定邀请码', invite: '邀请用户返利',
  records: '邀请记录', withdraw: '佣金提现', help: '常见问题', ticket: '提交工单', tickets: '工单列表' };
const SUB_REFRESH = { orders: 1, records: 1, withdraw: 1, help: 1, tickets: 1 };
const SUB_PANELS = ['profile', 'password', 'orders', 'bind', 'invite', 'records', 'withdraw', 'help', 'ticket', 'tickets'];
const subLoaders = {};
let curSub = '';
function openSub(name) {
  curSub = name;
  $('sub-title').textContent = SUB_TITLES[name] || '用户中心';
  $('sub-count').textContent = '';
  show('sub-refresh', !!SUB_REFRESH[name]);
  for (const p of SUB_PANELS) show('sub-' + p, p === name);
  show('sub-other', SUB_PANELS.indexOf(name) < 0);
  if (name === 'profile') paintProfile();
  if (name === 'password') formErr('pw-err', '');
  showPage('sub');
  if (subLoaders[name]) subLoaders[name]();
}
function subBack() {
  if (curSub === 'records') openSub('invite');
  else if (curSub === 'tickets') openSub('ticket');
  else showPage('user');
}
async function subRefresh() {
  const b = $('sub-refresh');
  if (b.classList.contains('spin')) return;
  b.classList.add('spin');
  const started = Date.now();
  let ok = true;
  try { if (subLoaders[curSub]) ok = (await subLoaders[curSub]()) !== false; } catch (e) { ok = false; }
  await sleep(Math.max(0, 600 - (Date.now() - started)));
  b.classList.remove('spin');
  if (ok) toast('已刷新');
}
function paintProfile() {
  const u = user, vip = isVip(u);
  $('sp-type').textContent = vip ? 'VIP会员' : '普通用户';
  $('sp-name').textContent = displayName(u);
  $('sp-email').textContent = (u && u.email) || '--';
  const exp = expiryOf(u);
  let past = false;
  if (exp) { const t = Date.parse(exp.replace(' ', 'T')); past = !isNaN(t) && t < Date.now(); }
  $('sp-exp').textContent = exp ? exp + (past ? '（已过期）' : '') : '未开通';
}
function changePassword() {
  return withBusy($('pw-btn'), '保存中…', async () => {
    formErr('pw-err', '');
    const old = $('pw-old').value, p1 = $('pw-new').value, p2 = $('pw-new2').value;
    const bad = (!old ? '请输入原密码' : '') || (p1.length < 6 ? '新密码至少 6 位' : '') ||
      (p1 === old ? '新密码不能与原密码相同' : '') || (p1 !== p2 ? '两次输入的新密码不一致' : '');
    if (bad) { formErr('pw-err', bad); return; }
    let r;
    try { r = await api('/v1/acct/password', { password: old, new_password: p1 }); } catch (e) { formErr('pw-err', '修改失败：' + errText(e)); return; }
    if (!r || !r.ok) { formErr('pw-err', (r && r.msg) || '修改失败'); markField('password', r); return; }
    user = null;
    forgetNodes();
    paintAccount();
    for (const id of ['pw-old', 'pw-new', 'pw-new2']) $(id).value = '';
    showPage('login');
    toast('密码修改成功，请重新登录');
  });
}
async function switchAccount() {
  try { await api('/v1/disconnect', {}); } catch (e) { /* ignored */ }
  try { await api('/v1/acct/logout', {}); } catch (e) { /* ignored */ }
  user = null;
  checkedToday = false;
  forgetNodes();
  paintAccount();
  showPage('login');
}

// ---- desktop integration: start at login and connect on start ----
// Shown only where the client serves them; a client without the endpoint (404) hides the rows.
let desktopInfo = null;
function paintDesktop() {
  const d = desktopInfo;
  for (const r of document.querySelectorAll('.desk-row')) r.classList.toggle('hidden', !d);
  if (!d) return;
  $('u-autostart').checked = d.autostart === true;
  $('u-autoconn').checked = d.connect_on_start === true;
}
async function loadDesktop() {
  try {
    const r = await apiGET('/v1/desktop', 5000);
    if (r && r.ok) desktopInfo = r;
  } catch (e) {
    if (e && e.status === 404) desktopInfo = null;
  }
  paintDesktop();
}
async function setDesktop(key, box) {
  const v = box.checked;
  box.disabled = true;
  try {
    const r = await api('/v1/desktop', { [key]: v });
    if (!r || r.ok === false) { box.checked = !v; toast(refusal(r, '保存失败'), true); return; }
    desktopInfo = r;
    paintDesktop();
  } catch (e) {
    box.checked = !v;
    toast('保存失败：' + errText(e), true);
  } finally {
    box.disabled = false;
  }
}

// ---- version check, update dialog, site ----
let curVersion = '', latestVersion = '', siteUrl = '', updBusy = false, siteBusy = false;
const bareV = v => String(v || '').replace(/^[vV]/, '');
function paintVersion() {
  $('u-version').textContent = 'v' + (curVersion ? bareV(curVersion) : '--');
  $('u-site-host').textContent = siteUrl.replace(/^[a-z]+:\/\//i, '').replace(/\/+$/, '');
}
function openUpdate(d) {
  $('upd-ver').textContent = 'v' + bareV(d.latest) + '（当前 v' + bareV(d.current || curVersion) + '）';
  $('upd-notes').textContent = d.release_notes || '发现新版本，建议立即更新。';
  show('upd-dlg', true);
}
async function checkUpdate(silent) {
  if (!silent && updBusy) return;
  if (!silent) updBusy = true;
  try {
    const r = await apiGET('/v1/update/check', 8000);
    const d = (r && r.data) || {};
    if (r && r.ok) {
      if (d.current) curVersion = d.current;
      if (d.site) siteUrl = String(d.site);
      if (d.latest) latestVersion = d.latest;
      paintVersion();
    }
    if (silent) {
      if (r && r.ok && d.has_update === true && sget('vk_upd_day') !== today()) { sset('vk_upd_day', today()); openUpdate(d); }
      return;
    }
    if (!r || !r.ok) toast((r && r.msg) || '检查失败', true);
    else if (!d.latest) toast('无法获取最新版本信息', true);
    else if (d.has_update) openUpdate(d);
    else toast('已是最新版本');
  } catch (e) {
    if (!silent) toast('检查失败：' + errText(e), true);
  } finally {
    if (!silent) updBusy = false;
  }
}
async function downloadUpdate() {
  try {
    const r = await api('/v1/update/download', {}, 10000);
    if (!r || !r.ok) { toast((r && r.msg) || '打开下载失败', true); return; }
    const d = r.data || {};
    const nb = window.VarkelNative;
    let opened = d.opened === true;
    if (!opened && d.url && nb && typeof nb.openUrl === 'function') { nb.openUrl(d.url); opened = true; }
    if (opened) { toast('已在浏览器中打开下载地址'); show('upd-dlg', false); } else toast('打开下载失败', true);
  } catch (e) {
    toast('打开下载失败：' + errText(e), true);
  }
}
async function openSite() {
  if (siteBusy) return;
  siteBusy = true;
  try {
    const r = await api('/v1/open_site', {}, 8000);
    if (!r || !r.ok) { toast((r && r.msg) || '打开失败', true); return; }
    const d = r.data || {};
    if (d.url) { siteUrl = String(d.url); paintVersion(); }
    if (d.opened !== true && siteUrl) {
      const nb = window.VarkelNative;
      if (nb && typeof nb.openUrl === 'function') nb.openUrl(siteUrl);
      else if (/^https?:\/\//i.test(siteUrl)) window.open(siteUrl, '_blank', 'noopener');
    }
  } catch (e) {
    toast('打开失败：' + errText(e), true);
  } finally {
    siteBusy = false;
  }
}

function wireAccount() {
  $('li-btn').addEventListener('click', signIn);
  $('rg-btn').addEventListener('click', register);
  $('rs-btn').addEventListener('click', resetPassword);
  $('pw-btn').addEventListener('click', changePassword);
  $('li-send').addEventListener('click', () => sendCode('li-send', 'li-email', 'li-err', '/v1/acct/send_login_captcha'));
  $('rg-send').addEventListener('click', () => sendCode('rg-send', 'rg-email', 'rg-err', '/v1/acct/send_register_captcha'));
  $('rs-send').addEventListener('click', () => sendCode('rs-send', 'rs-email', 'rs-err', '/v1/acct/send_captcha'));
  const go = (id, page) => $(id).addEventListener('click', e => { e.preventDefault(); showPage(page); });
  go('li-forgot', 'reset'); go('li-toreg', 'register'); go('rg-tologin', 'login'); go('rs-tologin', 'login');
  for (const b of document.querySelectorAll('.eye')) {
    b.addEventListener('click', () => { const f = $(b.dataset.eye); f.type = f.type === 'password' ? 'text' : 'password'; });
  }
  $('h-checkin').addEventListener('click', checkin);
  $('u-profile').addEventListener('click', () => openSub('profile'));
  for (const r of document.querySelectorAll('[data-sub]')) r.addEventListener('click', () => openSub(r.dataset.sub));
  $('sub-back').addEventListener('click', subBack);
  $('sub-refresh').addEventListener('click', subRefresh);
  $('sp-shop').addEventListener('click', () => showPage('shop'));
  $('u-switch').addEventListener('click', switchAccount);
  $('u-site').addEventListener('click', openSite);
  $('u-update').addEventListener('click', e => {
    if (e.target === $('u-version') && diagTap()) return;
    checkUpdate(false);
  });
  $('upd-later').addEventListener('click', () => show('upd-dlg', false));
  $('upd-dl').addEventListener('click', e => withBusy(e.currentTarget, '下载最新版本', downloadUpdate));
  $('u-lang').addEventListener('change', e => applyLang(e.target.value));
  $('u-theme').addEventListener('change', e => applyTheme(e.target.value));
  $('u-autostart').addEventListener('change', e => setDesktop('autostart', e.target));
  $('u-autoconn').addEventListener('change', e => setDesktop('connect_on_start', e.target));
  pageHooks.login = loadAuthConfig;
  pageHooks.register = loadAuthConfig;
  pageHooks.user = () => { $('u-lang').value = curLang; $('u-theme').value = curTheme; paintAccount(); paintVersion(); loadDesktop(); };
}
