// Home: the connect ring and its flows, the node pill and chooser, routing settings and the
// elevated restart for global mode.

const MSG_NO_TIME = '您已经没有时长，请购买VIP会员';
const MSG_VIP_ONLY = '该节点仅限 VIP 会员使用，请购买VIP会员';
const MSG_FULL = '该节点已满载，请选择其他节点';
const ICON_GLOBE = '<svg viewBox="0 0 24 24"><circle cx="12" cy="12" r="9" fill="none" stroke="currentColor" stroke-width="2"/><path d="M3 12h18M12 3c3 3.5 3 14.5 0 18M12 3c-3 3.5-3 14.5 0 18" fill="none" stroke="currentColor" stroke-width="1.6"/></svg>';
const ICON_SMART = '<svg viewBox="0 0 24 24"><path d="M13 2L4 14h7l-1 8 9-12h-7z" fill="currentColor"/></svg>';

function isVip(u) { return !!u && truthy(u.is_vip); }

// ---- ring ----
// A failed connect stays on the ring (its user-level text, the low-level detail behind a toggle)
// until the next action or until the tunnel comes up.
let connFail = null;
function paintRing(state, text) {
  const r = $('ring');
  if (state === 'on') connFail = null;
  if (state === 'off' && connFail) state = 'failed';
  r.classList.remove('on', 'off', 'busy', 'failed');
  r.classList.add(state);
  show('ic-check', state === 'on');
  show('ic-power', state !== 'on');
  $('h-state').textContent = state === 'busy' ? text : state === 'on' ? '已连接' : state === 'failed' ? connFail.msg : '未连接';
  r.setAttribute('aria-label', state === 'on' ? '断开连接' : state === 'busy' ? text : '连接');
  if (state === 'busy') $('h-timer').textContent = '';
  show('h-fail', state === 'failed' && !!connFail.detail);
  if (state !== 'failed') showDetail(false);
  else $('h-detail').textContent = connFail.detail;
}
function setBusy(text) { powerBusy = true; paintRing('busy', text); }
function clearBusy() { powerBusy = false; paintRing(lastOn ? 'on' : 'off'); }
function showDetail(on) {
  show('h-detail', on);
  $('h-details').setAttribute('aria-expanded', String(on));
}
// "节点连接失败: vmess: dial server …" is the user's text, then the low-level detail after ": "
// or "：".
function splitFailure(m) {
  m = String(m || '');
  const at = m.search(/: |：/);
  if (at <= 0) return { msg: m, detail: '' };
  return { msg: m.slice(0, at), detail: m.slice(at + (m[at] === ':' ? 2 : 1)).trim() };
}
function failConnect(m) { connFail = splitFailure(m); }
function forgetFailure() {
  if (!connFail) return;
  connFail = null;
  if (!powerBusy) paintRing(lastOn ? 'on' : 'off');
}

// ---- connect progress: the step under the ring, from the connect call and the status poll ----
let connGen = 0, connecting = false;
function setStep(text) { $('h-step').textContent = text || ''; show('h-step', !!text); }
function beginConnect() {
  connecting = true;
  setStep('正在检查节点…');
  show('h-cancel', true);
  return ++connGen;
}
function endConnect() {
  connecting = false;
  setStep('');
  show('h-cancel', false);
}
// The client rechecks the node first and dials it next; once the status says the tunnel is up
// while the call still runs, what is left is the system proxy (smart mode) or global mode.
function stepFromStatus(s) {
  if (!connecting) return;
  const up = !!(s.connected && s.connected.connected);
  setStep(up ? (s.mode === 'tun' ? '正在启动全局路由…' : '正在设置系统代理…') : '正在连接节点…');
}
async function cancelConnect() {
  if (!connecting) return;
  connGen++; // the connect call's answer no longer counts
  show('h-cancel', false);
  setStep('正在取消…');
  try {
    const nb = nativeBridge();
    if (nb) nb.disconnect(); else await api('/v1/disconnect', {});
  } catch (e) {
    toast('断开失败：' + errText(e), true);
  }
  endConnect();
  powerBusy = false;
  await refresh();
  if (!powerBusy) paintRing(lastOn ? 'on' : 'off');
}

async function waitTunnel(want, limit) {
  const end = Date.now() + limit;
  while (Date.now() < end) {
    try {
      const s = await api('/v1/status', {}, 4000);
      if (!!(s.connected && s.connected.connected) === want) return true;
    } catch (e) { /* ask again */ }
    await sleep(700);
  }
  return false;
}

async function togglePower() {
  if (powerBusy) return;
  forgetFailure();
  if (!user) { showPage('login'); toast('请先登录'); return; }
  if (lastOn) {
    setBusy('断开中…');
    try {
      const nb = nativeBridge();
      if (nb) { nb.disconnect(); await waitTunnel(false, 10000); }
      else await api('/v1/disconnect', {});
    } catch (e) {
      toast('断开失败：' + errText(e), true);
    }
    powerBusy = false;
    await refresh();
    if (!powerBusy) paintRing(lastOn ? 'on' : 'off');
    return;
  }
  if (!isVip(user) && !truthy(user.has_time)) { toast(MSG_NO_TIME, true); return; }
  const node = allNodes.find(n => n.id === selectedId);
  if (node && node.extra && node.extra.available === false) {
    const x = node.extra;
    toast(!isVip(user) && (x.lock === 'vip' || truthy(x.is_vip)) ? MSG_VIP_ONLY : MSG_NO_TIME, true);
    return;
  }
  if (!selectedId || (selectedId !== 'auto' && !node)) {
    openChooser();
    toast('请先选择线路节点');
    return;
  }
  await doConnect();
}

async function doConnect() {
  connFail = null;
  setBusy('连接中…');
  const gen = beginConnect();
  const fail = m => { if (gen !== connGen) return; failConnect(m); toast(m, true); };
  try {
    const nb = nativeBridge();
    if (nb) {
      try { await nb.connect(); } catch (e) { fail('连接失败：' + errText(e)); }
      await waitTunnel(true, 25000);
      return;
    }
    try {
      const r = await api('/v1/connect', {}, 20000);
      if (gen === connGen && r && r.ok === false) {
        const m = refusal(r, '连接失败');
        fail(m);
        if (m.indexOf('登录') >= 0) {
          await loadMe();
          if (!user) setTimeout(() => showPage('login'), 1200);
        }
      }
    } catch (e) {
      fail('连接失败：' + errText(e));
    }
  } finally {
    if (gen === connGen) {
      endConnect();
      powerBusy = false;
      await refresh();
      if (!powerBusy) paintRing(lastOn ? 'on' : 'off');
    }
  }
}

// ---- flags ----
const FLAG_COLORS = { US: '#3c5bd6', HK: '#d8343d', TW: '#2e56c7', JP: '#c9303e', SG: '#c8102e', KR: '#3b4fa8', DE: '#2b2b2b', FR: '#2f4fb4',
  NL: '#c23a1a', CA: '#d52b1e', AU: '#1f3f8f', CN: '#de2910', RU: '#2f62c0', IN: '#b34500', BR: '#157a3a', TR: '#e30a17' };
// Dark enough that the white country code on them stays readable.
const FLAG_PALETTE = ['#4a63d8', '#0e7a6e', '#b4501f', '#8044b8', '#8a6a00', '#1f6fb8', '#c0365e'];
function safeSvg(markup) {
  const m = String(markup || '').trim();
  if (!/^<svg[\s>]/i.test(m)) return '';
  if (/<script/i.test(m) || /javascript:/i.test(m) || /\son[a-z]+\s*=/i.test(m)) return '';
  return m;
}
// A flag given as SVG is shown as an image: the engine draws it without running or fetching
// anything, and none of it becomes part of this document.
function cflag(code, markup) {
  const box = el('span', 'flag');
  const svg = safeSvg(markup);
  if (svg) {
    const img = el('img');
    img.alt = '';
    img.src = 'data:image/svg+xml;charset=utf-8,' + encodeURIComponent(svg);
    box.appendChild(img);
    return box;
  }
  const c = String(code || '').toUpperCase();
  let color = FLAG_COLORS[c];
  if (!color) {
    let h = 0;
    for (let i = 0; i < c.length; i++) h = (Math.imul(h, 31) + c.charCodeAt(i)) >>> 0;
    color = FLAG_PALETTE[h % 7];
  }
  box.style.background = color;
  box.textContent = c.slice(0, 2) || '??';
  box.setAttribute('data-noi18n', '');
  return box;
}
function iconFlag(svg) {
  const box = el('span', 'flag icon');
  box.innerHTML = svg; // built-in icon markup, never server text
  return box;
}

// ---- node pill ----
function countryOf(nodeId) {
  for (const c of countries) for (const n of (c.nodes || [])) if ('api-' + n.id === nodeId) return [c, n];
  return [null, null];
}
function paintPill() {
  const slot = $('pill-flag'), text = $('pill-text');
  let flag, label;
  const desc = allNodes.find(n => n.id === selectedId);
  if (selectedId === 'auto') { flag = iconFlag(ICON_SMART); label = '智能线路'; }
  else if (!selectedId || !desc) { flag = iconFlag(ICON_GLOBE); label = '选择节点'; }
  else {
    const [c, n] = countryOf(selectedId);
    const x = desc.extra || {};
    flag = cflag(c ? c.code : '', x.flag_svg || (c && c.flag_svg));
    const name = (n && n.name) || desc.name || '';
    const city = desc.city || (n && n.city) || '';
    label = city && city !== name ? city + ' · ' + name : (name || city);
  }
  slot.replaceWith(flag);
  flag.id = 'pill-flag';
  text.textContent = label;
}

// ---- node chooser ----
let chooserTimer = null, nodesLoading = false;
function forgetNodes() { countries = []; allNodes = []; selectedId = ''; connFail = null; paintPill(); }
function chooserOpen() { return !$('chooser').classList.contains('hidden'); }
async function openChooser() {
  if (!user) { showPage('login'); toast('请先登录后再选择节点'); return; }
  $('ch-search').value = '';
  drawNodes();
  show('chooser', true);
  clearInterval(chooserTimer);
  chooserTimer = setInterval(() => { if (!document.hidden && !nodesLoading) loadNodes(); }, 10000);
  if (!countries.length) {
    const list = $('ch-list');
    list.replaceChildren(el('div', 'ch-empty', '加载节点中…'));
    await loadNodes();
    drawNodes();
  } else loadNodes();
}
function closeChooser() {
  clearInterval(chooserTimer);
  chooserTimer = null;
  show('chooser', false);
}
function signedOutHere(msg) {
  user = null;
  forgetNodes();
  closeChooser();
  paintAccount();
  showPage('login');
  toast(msg, true);
}
async function loadNodes() {
  nodesLoading = true;
  try {
    const r = await apiGET('/v1/acct/nodes');
    if (!r || !r.ok) {
      const m = (r && r.msg) || '';
      if (m.indexOf('过期') >= 0) signedOutHere(m);
      else if (m.indexOf('登录') >= 0) setTimeout(() => { if (!user) showPage('login'); }, 1200);
      return;
    }
    const d = r.data || {};
    countries = (Array.isArray(d.countries) ? d.countries.slice() : []).sort((a, b) => (num(a.weight) || 0) - (num(b.weight) || 0));
    allNodes = Array.isArray(d.nodes) ? d.nodes : [];
    if (d.selected) selectedId = d.selected;
    paintPill();
    if (chooserOpen()) drawNodes();
  } catch (e) {
    /* the next reload tries again */
  } finally {
    nodesLoading = false;
  }
}
function nodeState(n) {
  const id = 'api-' + n.id;
  const available = truthy(n.available) && (!!n.uuid || truthy(n.dynamic));
  const vip = truthy(n.is_vip);
  const lock = available ? '' : (n.lock || (vip ? 'vip' : 'time'));
  let load = null;
  if (n.load !== null && n.load !== undefined && n.load !== '') {
    const v = parseInt(n.load, 10);
    load = isNaN(v) ? 0 : Math.max(0, Math.min(100, v));
  }
  const full = available && load === 100;
  return { id, available, vip, lock, load, full, current: selectedId === id && available && !full };
}
function drawNodes() {
  const list = $('ch-list');
  const top = list.scrollTop;
  const out = [];
  if (!user) {
    out.push(el('div', 'ch-empty err', '请先登录后再选择节点'));
    list.replaceChildren(...out);
    return;
  }
  const q = $('ch-search').value.trim().toLowerCase();
  let shown = 0;
  if (!q) {
    const row = el('div', 'ch-row' + (selectedId === 'auto' ? ' cur' : ''));
    row.append(iconFlag(ICON_SMART), el('span', 'cn', '智能'), el('span', 'nm', '智能线路'),
      el('span', 'st' + (selectedId === 'auto' ? ' sel' : ''), selectedId === 'auto' ? '已选' : '负载+延迟'));
    row.addEventListener('click', () => pickNode('auto'));
    out.push(row);
  }
  for (const c of countries) {
    const cname = c.name || c.name_en || c.code || '未知';
    const has = s => String(s || '').toLowerCase().indexOf(q) >= 0;
    const countryHit = q && (has(cname) || has(c.name_en) || has(c.code));
    const nodes = (c.nodes || []).filter(n => !q || countryHit || has(n.name));
    if (!nodes.length) continue;
    out.push(el('div', 'ch-group', cname + ' · ' + nodes.length + ' 个节点'));
    for (const n of nodes) {
      const st = nodeState(n);
      const row = el('div', 'ch-row' + ((!st.available || st.full) ? ' dim' : '') + (st.current ? ' cur' : ''));
      row.dataset.id = st.id;
      const tag = el('span', 'tag' + (st.vip ? ' vip' : ''), st.vip ? 'VIP' : '体验用户');
      let state;
      if (!st.available) state = el('span', 'st', st.lock === 'vip' ? '需 VIP' : '无时长');
      else if (st.load === null) state = el('span', 'st' + (st.current ? ' sel' : ''), st.current ? '已选' : '选择');
      else {
        state = el('span', 'st');
        const pct = el('span', st.load >= 80 ? 'ld-red' : st.load >= 50 ? 'ld-orange' : 'ld-green', st.load + '%');
        state.appendChild(pct);
        if (st.current) state.appendChild(document.createTextNode(' 已选'));
      }
      row.append(cflag(c.code, c.flag_svg), el('span', 'cn', cname), el('span', 'nm', n.name || '节点 ' + n.id), tag, state);
      row.addEventListener('click', () => {
        if (st.full) toast(MSG_FULL, true);
        else if (!st.available) toast(st.lock === 'vip' ? MSG_VIP_ONLY : MSG_NO_TIME, true);
        else pickNode(st.id);
      });
      out.push(row);
      shown++;
    }
  }
  if (!shown && q) out.push(el('div', 'ch-empty', '没有匹配的节点'));
  else if (!shown && !countries.length && q === '') out.push(el('div', 'ch-empty', '暂无可用节点'));
  list.replaceChildren(...out);
  list.scrollTop = top;
}
async function pickNode(id) {
  if (id === selectedId) { closeChooser(); return; }
  forgetFailure();
  try {
    const r = await api('/v1/select_node', { id });
    if (r && r.ok === false) { toast(refusal(r, '选择失败'), true); return; }
  } catch (e) {
    toast('选择失败：' + errText(e), true);
    return;
  }
  selectedId = id;
  paintPill();
  closeChooser();
  if (lastOn) {
    toast('正在切换节点…');
    try { await api('/v1/disconnect', {}); } catch (e) { /* connecting again reports */ }
    lastOn = false;
    await doConnect();
  } else if (id !== 'auto') {
    toast('已选择节点，点击连接');
  }
}

// ---- routing settings ----
let modeBusy = false;
function paintMode(global) {
  $('rt-smart').classList.toggle('sel', !global);
  $('rt-global').classList.toggle('sel', !!global);
  $('rt-smart').setAttribute('aria-checked', String(!global));
  $('rt-global').setAttribute('aria-checked', String(!!global));
}
function paintRouting(s) {
  paintMode(s.mode === 'tun');
  $('rt-lan').checked = s.allow_lan !== false;
  $('rt-china').checked = s.bypass_china !== false;
  $('rt-udp').checked = s.udp === true;
  $('rt-udp-blocked').classList.toggle('hidden', !(s.udp === true && s.udp_blocked));
  $('rt-block').checked = s.block_outside === true;
  const s5 = s.socks5 || {};
  $('rt-s5').checked = !!s5.enabled;
  $('rt-s5addr').value = s5.addr || '127.0.0.1:1080';
}
async function loadRouting() {
  try { paintRouting(await api('/v1/status', {}, 5000)); } catch (e) { /* keeps what is shown */ }
}
async function saveSettings(fields, undo, okText) {
  $('rt-err').textContent = '';
  let msg = '';
  try {
    const r = await api('/v1/set_mode', fields);
    if (r && r.ok === false) msg = refusal(r, '保存失败');
  } catch (e) {
    msg = errText(e);
  }
  if (msg) {
    undo();
    $('rt-err').textContent = '保存失败：' + msg;
    toast('保存失败', true);
    return false;
  }
  if (okText) toast(okText);
  return true;
}
async function chooseSmart() {
  if (modeBusy || $('rt-smart').classList.contains('sel')) return;
  modeBusy = true;
  paintMode(false);
  toast('正在切换为' + '智能路由' + '…');
  await saveSettings({ mode: 'socks' }, () => paintMode(true), '已切换为' + '智能路由');
  modeBusy = false;
  refresh();
}
async function chooseGlobal() {
  if (modeBusy || $('rt-global').classList.contains('sel')) return;
  modeBusy = true;
  paintMode(true);
  toast('正在启用全局路由…');
  $('rt-err').textContent = '';
  try {
    const r = await api('/v1/set_mode', { mode: 'tun' });
    if (r && r.need_admin === true) { paintMode(false); openAdmin(); }
    else if (r && r.ok === false) {
      paintMode(false);
      const m = refusal(r, '切换失败');
      $('rt-err').textContent = m;
      toast(m, true);
    } else toast('已切换为' + '全局路由');
  } catch (e) {
    paintMode(false);
    $('rt-err').textContent = '切换失败：' + errText(e);
    toast('切换失败', true);
  }
  modeBusy = false;
  refresh();
}
async function setSocks5(body, onOk, onFail, failText) {
  try {
    const r = await api('/v1/socks5', body);
    if (!r || r.ok === false) throw new Error((r && r.msg) || failText);
    onOk(r.data || {});
  } catch (e) {
    onFail();
    toast(errText(e), true);
  }
}

// ---- administrator dialog and the elevated restart ----
function openAdmin() { show('admin-dlg', true); }
async function elevate() {
  const btn = $('admin-ok');
  if (btn.disabled) return;
  btn.disabled = true;
  // The old client exits and a new one starts: the poll must not reload the page meanwhile, or
  // the rest of this flow (reconnecting) would be lost.
  recoveryHeld++;
  try {
    let wasOn = false;
    try { const s = await apiGET('/v1/status', 3000); wasOn = !!(s.connected && s.connected.connected); } catch (e) { /* unknown: off */ }
    try {
      const r = await api('/v1/elevate', {}, 15000);
      if (r && r.ok === false) {
        show('admin-dlg', false);
        toast(r.msg || '未获得管理员权限', true);
        return;
      }
    } catch (e) { /* the old client may already have exited */ }
    show('admin-dlg', false);
    toast('正在以管理员身份重启客户端…');
    await sleep(1200);
    const end = Date.now() + 45000 - 1200;
    let up = false;
    while (Date.now() < end) {
      try { const s = await apiGET('/v1/status', 1500); if (s && s.elevated === true) { up = true; break; } } catch (e) { /* not yet */ }
      await sleep(600);
    }
    if (!up) { toast('重启超时，请稍后重试', true); return; }
    if (wasOn) { try { await api('/v1/connect', {}, 20000); } catch (e) { /* the ring shows the state */ } }
    clientDown = false;
    await loadRouting();
    await refresh();
    toast('已切换为' + '全局路由');
  } finally {
    clientDown = false;
    recoveryHeld--;
    btn.disabled = false;
  }
}

function wireHome() {
  $('ring').addEventListener('click', () => togglePower());
  $('h-cancel').addEventListener('click', cancelConnect);
  $('h-details').addEventListener('click', () => showDetail($('h-detail').classList.contains('hidden')));
  $('node-pill').addEventListener('click', openChooser);
  $('route-card').addEventListener('click', () => showPage('routeset'));
  $('rt-back').addEventListener('click', () => showPage('home'));
  $('ch-close').addEventListener('click', closeChooser);
  $('chooser').addEventListener('click', e => { if (e.target === $('chooser')) closeChooser(); });
  $('ch-search').addEventListener('input', drawNodes);
  $('rt-smart').addEventListener('click', chooseSmart);
  $('rt-global').addEventListener('click', chooseGlobal);
  $('rt-lan').addEventListener('change', e => {
    const v = e.target.checked;
    saveSettings({ allow_lan: v }, () => { e.target.checked = !v; });
  });
  $('rt-china').addEventListener('change', e => {
    const v = e.target.checked;
    saveSettings({ bypass_china: v }, () => { e.target.checked = !v; });
  });
  $('rt-udp').addEventListener('change', e => {
    const v = e.target.checked;
    // Repainted after saving: the client says whether the current line can carry UDP.
    saveSettings({ udp: v }, () => { e.target.checked = !v; }).then(ok => { if (ok) loadRouting(); });
  });
  $('rt-block').addEventListener('change', e => {
    const v = e.target.checked;
    saveSettings({ block_outside: v }, () => { e.target.checked = !v; });
  });
  $('rt-s5').addEventListener('change', e => {
    const v = e.target.checked;
    setSocks5({ enabled: v }, d => {
      const on = d.enabled === undefined ? v : !!d.enabled;
      e.target.checked = on;
      toast(on ? 'SOCKS5 代理已开启' : 'SOCKS5 代理已关闭');
    }, () => { e.target.checked = !v; }, '开启失败');
  });
  $('rt-s5addr').addEventListener('change', e => {
    const addr = e.target.value.trim();
    setSocks5({ addr }, d => {
      e.target.value = d.addr || addr;
      if (d.enabled !== undefined) $('rt-s5').checked = !!d.enabled;
      toast('已保存监听地址');
    }, loadRouting, '地址无效');
  });
  $('admin-cancel').addEventListener('click', () => show('admin-dlg', false));
  $('admin-ok').addEventListener('click', elevate);
  pageHooks.routeset = loadRouting;
}
