// The shop (plans, payment methods, balance and USDT payment with its polling) and the order list.

// ---- money in integer cents, so that 19.9 at 85 % is 16.92 and not 16.91 ----
function toCents(v) {
  const n = parseFloat(v);
  return isFinite(n) && n > 0 ? Math.round(n * 100) : 0;
}
function fmtCents(c) {
  c = Math.round(c);
  const neg = c < 0;
  c = Math.abs(c);
  return (neg ? '-' : '') + Math.floor(c / 100) + '.' + String(c % 100).padStart(2, '0');
}
const clampPct = v => { const n = parseFloat(v); return isFinite(n) ? Math.min(90, Math.max(0, n)) : 0; };
// The price due in cents after a first-purchase discount of d percent (never below one cent).
function discounted(cents, d) {
  d = clampPct(d);
  if (d <= 0) return cents;
  return Math.max(1, Math.round(cents * (100 - d) / 100));
}
function fmtPct(v) { return String(Math.round(clampPct(v) * 100) / 100); }
function fmtStamp(ms) {
  const d = new Date(ms), p = n => String(n).padStart(2, '0');
  return d.getFullYear() + '-' + p(d.getMonth() + 1) + '-' + p(d.getDate()) + ' ' + p(d.getHours()) + ':' + p(d.getMinutes());
}
function parseStamp(s) {
  const t = Date.parse(String(s || '').trim().replace(' ', 'T'));
  return isNaN(t) ? 0 : t;
}

// ---- shop state ----
const PAY_KEYS = ['alipay', 'wechat', 'usdt', 'balance'];
const PAY_NAMES = ['支付宝', '微信支付', 'USDT支付', '余额支付'];
let plans = null, plansFailed = false, planIdx = -1, payIdx = 2;
let paySwitch = { alipay: 0, wechat: 0, usdt: 1, balance: 1 };
let plansGen = 0, payGen = 0;

function userDiscount() { return user ? clampPct(user.first_discount) : 0; }
function curPlan() { return plans && planIdx >= 0 && planIdx < plans.length ? plans[planIdx] : null; }
function dueCents() { const p = curPlan(); return p ? discounted(toCents(p.price), userDiscount()) : 0; }
function balanceCents() { return user ? toCents(user.balance) : 0; }
function shopNote(text, good) { const n = $('sh-note'); n.textContent = text || ''; n.classList.toggle('ok', !!good); }
function shopFail(text) { shopNote(text); toast(text, true); }

function paintBanner() {
  const set = user ? clampPct(user.first_discount_set) : 0;
  $('sh-banner').textContent = set > 0 ? '🎁 首购享' + fmtPct(set) + '%折扣' : '';
  show('sh-banner', set > 0);
}
function paintPlans() {
  const box = $('sh-plans');
  box.textContent = '';
  if (!plans) {
    box.appendChild(el('div', 'card muted center' + (plansFailed ? ' err' : ''), plansFailed || '加载中…'));
    return;
  }
  if (!plans.length) {
    box.appendChild(el('div', 'card muted center', '暂无套餐'));
    return;
  }
  plans.forEach((p, i) => {
    const cents = toCents(p.price), day = Number(p.day) || 0;
    const card = el('div', 'card plan' + (i === planIdx ? ' sel' : ''));
    card.setAttribute('role', 'radio');
    card.setAttribute('aria-checked', String(i === planIdx));
    card.tabIndex = 0;
    const color = ['red', 'orange', 'blue', 'green'].indexOf(p.tag_color) >= 0 ? p.tag_color : 'red';
    if (p.tag) {
      card.appendChild(el('span', 'badge ' + color, String(p.tag)));
      if (color === 'red') card.classList.add('hot');
    }
    card.appendChild(el('div', 'pname', p.name ? String(p.name) : '套餐 ' + (i + 1)));
    const price = el('div', 'price', (cents / 100).toFixed(1));
    price.appendChild(el('small', null, '元'));
    card.appendChild(price);
    card.appendChild(el('s', 'muted small', fmtCents(Math.round(cents * 1.5))));
    card.appendChild(el('div', 'muted small', (day > 0 ? (cents / 100 / day).toFixed(2) : '--') + '元/天'));
    card.addEventListener('click', () => choosePlan(i));
    box.appendChild(card);
  });
}
function paintDue() {
  const p = curPlan();
  if (!p) {
    $('sh-amount').textContent = '--';
    $('sh-exp').textContent = '--';
    show('sh-full', false);
    return;
  }
  const full = toCents(p.price), due = dueCents();
  $('sh-amount').textContent = '¥' + fmtCents(due);
  $('sh-full').textContent = '¥' + fmtCents(full);
  show('sh-full', due !== full);
  const base = Math.max(Date.now(), user ? parseStamp(user.expire_time_vip) : 0);
  $('sh-exp').textContent = fmtStamp(base + (Number(p.day) || 0) * 86400000);
}
function choosePlan(i) {
  planIdx = i;
  show('bal-dlg', false);
  paintPlans();
  paintDue();
  paintTiles();
}
function shownMethods() { return PAY_KEYS.map((k, i) => truthy(Number(paySwitch[k]) || paySwitch[k]) ? i : -1).filter(i => i >= 0); }
function paintTiles() {
  const box = $('sh-tiles'), on = shownMethods();
  box.textContent = '';
  if (!on.length) {
    box.style.gridTemplateColumns = '';
    box.appendChild(el('div', 'muted center', '暂无可用的支付方式'));
    return;
  }
  if (on.indexOf(payIdx) < 0) payIdx = on[0];
  box.style.gridTemplateColumns = 'repeat(' + on.length + ', 1fr)';
  for (const i of on) {
    const t = el('div', 'tile' + (i === payIdx ? ' sel' : ''), PAY_NAMES[i]);
    t.dataset.pay = String(i);
    t.setAttribute('role', 'radio');
    t.setAttribute('aria-checked', String(i === payIdx));
    t.tabIndex = 0;
    if (i === 3) {
      t.appendChild(el('span', 'sub', '¥' + fmtCents(balanceCents())));
      if (balanceCents() < dueCents()) t.classList.add('short');
    }
    t.addEventListener('click', () => { payIdx = i; paintTiles(); });
    box.appendChild(t);
  }
}
function repaintShop() { paintBanner(); paintPlans(); paintDue(); paintTiles(); }

async function loadPlans() {
  const gen = ++plansGen;
  let r;
  try { r = await apiGET('/v1/acct/combos'); } catch (e) {
    if (gen !== plansGen) return;
    if (!plans) { plansFailed = '套餐加载失败：' + errText(e); paintPlans(); }
    return;
  }
  if (gen !== plansGen) return;
  if (!r || !r.ok) { plans = []; planIdx = -1; plansFailed = false; repaintShop(); return; }
  const list = Array.isArray(r.data && r.data.combos) ? r.data.combos.filter(x => x && typeof x === 'object') : [];
  plans = list;
  plansFailed = false;
  if (planIdx >= plans.length) planIdx = plans.length - 1;
  if (planIdx < 0 && plans.length) planIdx = 0;
  repaintShop();
}
async function loadPayMethods() {
  try {
    const r = await apiGET('/v1/acct/pay_methods');
    if (r && r.ok && r.data && typeof r.data === 'object') {
      const next = Object.assign({}, paySwitch);
      for (const k of PAY_KEYS) if (k in r.data) next[k] = Number(r.data[k]) === 1 ? 1 : 0;
      paySwitch = next;
    }
  } catch (e) { /* the last values stay */ }
  paintTiles();
}
async function shopVisit() {
  repaintShop();
  loadMe(true).then(repaintShop);
  await Promise.all([loadPlans(), loadPayMethods()]);
}

// ---- buying ----
function buy() {
  const on = shownMethods();
  if (on.indexOf(payIdx) < 0) { shopFail('暂无可用的支付方式'); return; }
  if (payIdx === 2) { usdtFlow(); return; }
  if (payIdx === 0 || payIdx === 1) { shopNote('支付通道即将开放，敬请期待', true); toast('支付通道即将开放，敬请期待'); return; }
  const p = curPlan();
  if (!p) { shopFail('请选择套餐'); return; }
  const due = dueCents(), bal = balanceCents();
  if (bal < due) { shopNote('余额不足，可邀请好友获得返利'); toast('余额不足', true); return; }
  $('bal-amount').textContent = '¥' + fmtCents(due);
  $('bal-text').textContent = '当前余额 ¥' + fmtCents(bal) + '，支付后剩余 ¥' + fmtCents(Math.max(0, bal - due));
  show('bal-dlg', true);
}
const comboId = p => { const n = Number(p && p.id); return Number.isInteger(n) ? n : 0; };
function payBalance() {
  show('bal-dlg', false);
  const p = curPlan();
  if (!p) return;
  const due = dueCents();
  return withBusy($('sh-buy'), '支付中…', async () => {
    let r;
    try { r = await api('/v1/acct/buy_balance', { combo_id: comboId(p) }); } catch (e) { shopFail('支付失败：' + errText(e)); return; }
    if (!r || !r.ok) { shopFail((r && r.msg) || '支付失败'); return; }
    const d = r.data || {};
    if (user) {
      if (d.expire_time_vip) user.expire_time_vip = d.expire_time_vip;
      user.is_vip = 1;
      user.first_discount = 0;
      if (d.balance != null) user.balance = d.balance;
      paintAccount();
    }
    repaintShop();
    const exp = d.expire_time_vip || (user && user.expire_time_vip) || '';
    shopNote(exp ? '支付成功，VIP 有效期至 ' + exp : '支付成功，VIP 已开通', true);
    $('paid-exp').textContent = exp ? 'VIP 有效期至 ' + exp : 'VIP 已开通';
    $('paid-text').textContent = '本次支付 ¥' + fmtCents(due) + '，剩余余额 ¥' + fmtCents(balanceCents());
    show('paid-dlg', true);
    loadMe(true).then(repaintShop);
  });
}

// ---- the USDT flow: an outside payment page and polling until paid, expired or closed ----
const PAY_FIRST_MS = 4000, PAY_EVERY_MS = 3000, PAY_LIMIT_MS = 20 * 60 * 1000;
let payOrder = null, payTimer = null, payOpenedAt = 0, payDone = false;
// True while a timed check is out and its follow-up not yet scheduled.
let payPolling = false;
const payShown = () => !$('pay-dlg').classList.contains('hidden');
function stopPolling() { clearTimeout(payTimer); payTimer = null; }
function schedulePayCheck(ms) {
  stopPolling();
  if (!payOrder || payDone) return;
  if (Date.now() - payOpenedAt + ms > PAY_LIMIT_MS) return;
  const gen = payGen;
  payTimer = setTimeout(async () => {
    payTimer = null;
    if (gen !== payGen || !payShown()) return;
    payPolling = true;
    try {
      await checkPay(false);
      if (gen === payGen && payShown()) schedulePayCheck(PAY_EVERY_MS);
    } finally {
      payPolling = false;
    }
  }, ms);
}
function openNative(url) {
  const nb = window.VarkelNative;
  if (url && nb && typeof nb.openUrl === 'function') { try { nb.openUrl(String(url)); return true; } catch (e) { return false; } }
  return false;
}
function usdtFlow() {
  const p = curPlan();
  if (!p) { shopFail('请选择套餐'); return; }
  return withBusy($('sh-buy'), '创建订单中…', async () => {
    let r;
    try { r = await api('/v1/acct/create_order', { combo_id: comboId(p), method: 'usdt' }, 20000); } catch (e) { shopFail('下单失败：' + errText(e)); return; }
    if (!r || !r.ok) { shopFail((r && r.msg) || '下单失败'); return; }
    const d = r.data || {};
    payGen++;
    payOrder = { no: String(d.order_no || ''), amount: d.amount, name: d.name || p.name || '' };
    payDone = false;
    $('pay-amount').textContent = '¥' + (d.amount != null ? d.amount : fmtCents(dueCents()));
    $('pay-usdt').textContent = d.actual_amount != null && d.actual_amount !== '' ? '需支付 ' + d.actual_amount + ' USDT' : '';
    $('pay-name').textContent = String(payOrder.name);
    $('pay-no').textContent = payOrder.no;
    setPayState('等待支付…', '');
    $('pay-tip').textContent = '付款页已在浏览器中打开，USDT 到账后 VIP 自动开通。';
    $('pay-check').disabled = false;
    show('pay-dlg', true);
    if (d.opened !== true && !openNative(d.payment_url)) $('pay-tip').textContent = '没能自动打开浏览器，请点「重新打开付款页」。';
    payOpenedAt = Date.now();
    schedulePayCheck(PAY_FIRST_MS);
  });
}
function setPayState(text, cls) {
  const s = $('pay-state');
  s.textContent = text;
  s.className = 'pay-state' + (cls ? ' ' + cls : '');
}
async function checkPay(manual) {
  if (!payOrder || payDone) return;
  const gen = payGen, order = payOrder;
  let r = null;
  try { r = await apiGET('/v1/acct/order_status?order_no=' + encodeURIComponent(order.no)); } catch (e) { r = null; }
  if (gen !== payGen || payDone) return;
  const status = r && r.ok && r.data ? r.data.status : '';
  if (status === 'paid') {
    payDone = true;
    stopPolling();
    setPayState('支付成功，VIP 已开通', 'ok');
    $('pay-check').disabled = true;
    $('pay-tip').textContent = '感谢购买，可以关闭此窗口。';
    toast('支付成功，VIP 已开通');
    payOrder = null;
    loadMe(true).then(() => {
      repaintShop();
      const exp = user && user.expire_time_vip;
      if (exp) shopNote('支付成功，VIP 有效期至 ' + exp, true);
    });
    setTimeout(() => { if (gen === payGen) show('pay-dlg', false); }, 2500);
    return;
  }
  if (status === 'expired' || status === 'cancelled') {
    payDone = true;
    stopPolling();
    setPayState('订单已过期，请重新下单', 'bad');
    $('pay-check').disabled = true;
    $('pay-tip').textContent = '订单超时未支付，请关闭窗口后重新下单。';
    payOrder = null;
    return;
  }
  if (manual) toast('暂未收到付款，请稍后再试');
}
function manualCheck() {
  return withBusy($('pay-check'), '查询中…', () => checkPay(true)).then(() => { if (payDone) $('pay-check').disabled = true; });
}
async function reopenPay() {
  if (!payOrder) { toast('打开失败', true); return; }
  try {
    const r = await api('/v1/acct/open_pay', { order_no: payOrder.no });
    if (!r || !r.ok) { toast((r && r.msg) || '打开失败', true); return; }
    const d = r.data || {};
    if (d.opened === true || openNative(d.url)) return;
    toast('打开失败', true);
  } catch (e) {
    toast('打开失败：' + errText(e), true);
  }
}
function closePay() {
  show('pay-dlg', false);
  stopPolling();
  if (payOrder && !payDone) shopNote('订单未完成支付，付款后可在「我的订单」中查看', true);
}
window.addEventListener('focus', () => {
  if (!payShown() || !payOrder || payDone) return;
  const gen = payGen;
  setTimeout(() => { if (gen === payGen && payShown()) checkPay(false); }, 300);
});

// ---- the order list: batches of 50, pages fitted to the window height ----
const ORDER_BATCH = 50;
const PAY_TYPES = { 1: 'USDT支付', 2: '支付宝', 3: '银联', 4: '余额支付', 5: '系统充值' };
let orders = [], ordTotal = 0, ordMore = false, ordPages = [[]], ordPage = 0, ordGen = 0, ordLastTurn = 0, ordResizeTimer = null;
const ordersShown = () => curPage === 'sub' && curSub === 'orders';
function orderCard(o) {
  const c = el('div', 'card or-card');
  const h = el('div', 'or-head');
  h.appendChild(el('span', 'grow', o.name ? String(o.name) : 'VIP会员'));
  h.appendChild(el('span', null, '¥' + (o.amount != null ? o.amount : '')));
  c.appendChild(h);
  const kv = (k, v, cls) => { const r = el('div', 'kv'); r.appendChild(el('span', 'muted', k)); const x = el('span', cls || null, v); r.appendChild(x); c.appendChild(r); return x; };
  const no = kv('订单号', String(o.order_no || ''), 'copy');
  no.addEventListener('click', () => copyText(String(o.order_no || ''), '订单号已复制'));
  kv('支付金额', '¥' + (o.amount != null ? o.amount : ''));
  kv('支付时间', o.pay_time ? String(o.pay_time) : '--');
  kv('支付方式', PAY_TYPES[Number(o.pay_type)] || '其他');
  return c;
}
function ordersEmpty(text, isErr) {
  const box = $('or-list');
  box.textContent = '';
  const e = el('div', 'card empty' + (isErr ? ' err' : ''));
  e.appendChild(el('div', null, text));
  if (!isErr) {
    e.appendChild(el('div', 'muted small', '购买 VIP 后，订单会显示在这里'));
    const b = el('button', 'primary', '去购买VIP');
    b.type = 'button';
    b.addEventListener('click', () => showPage('shop'));
    e.appendChild(b);
  }
  box.appendChild(e);
  show('or-pager', false);
}
// Lays the loaded cards out in pages that fit the window; keeps `keep` (a card index) in view.
function paginateOrders(keep) {
  const box = $('or-list');
  if (!orders.length) return;
  box.textContent = '';
  const cards = orders.map(orderCard);
  for (const c of cards) box.appendChild(c);
  show('or-pager', true);
  const pagerH = $('or-pager').getBoundingClientRect().height / zoom;
  const head = $('sub-count').closest('.subbar').getBoundingClientRect().bottom / zoom;
  const avail = window.innerHeight / zoom - (head + 6) - (pagerH + 24);
  ordPages = [];
  let cur = [], used = 0;
  cards.forEach((c, i) => {
    const need = c.getBoundingClientRect().height / zoom + 10;
    if (cur.length && used + need > avail) { ordPages.push(cur); cur = []; used = 0; }
    cur.push(i);
    used += need;
  });
  if (cur.length) ordPages.push(cur);
  ordPage = Math.max(0, ordPages.findIndex(p => p.indexOf(keep) >= 0));
  box._cards = cards;
  paintOrderPage();
}
function paintOrderPage() {
  const cards = $('or-list')._cards || [];
  const on = new Set(ordPages[ordPage] || []);
  cards.forEach((c, i) => c.classList.toggle('hidden', !on.has(i)));
  $('or-page').textContent = (ordPage + 1) + ' / ' + ordPages.length + (ordMore ? '+' : '');
  show('or-pager', ordPages.length > 1 || ordMore);
  $('or-prev').disabled = ordPage === 0;
  $('or-next').disabled = ordPage >= ordPages.length - 1 && !ordMore;
}
async function fetchOrders(batch) {
  const gen = ++ordGen;
  let r;
  try { r = await apiGET('/v1/acct/records?kind=orders&page=' + batch + '&size=' + ORDER_BATCH); } catch (e) {
    return { gen, err: '订单加载失败：' + errText(e) };
  }
  if (!r || !r.ok) return { gen, err: (r && r.msg) || '订单加载失败', refused: true };
  const d = r.data || {};
  return { gen, list: Array.isArray(d.list) ? d.list : [], total: Number(d.total) || 0 };
}
async function loadOrders() {
  const a = await fetchOrders(1);
  if (a.gen !== ordGen || !ordersShown()) return;
  if (a.err) {
    ordersEmpty(a.err, true);
    if (a.err.indexOf('登录') >= 0) setTimeout(() => showPage('login'), 1200);
    return false;
  }
  orders = a.list;
  ordTotal = a.total;
  ordMore = orders.length < ordTotal;
  $('sub-count').textContent = '共 ' + ordTotal + ' 笔订单';
  if (!orders.length) { ordersEmpty('暂无订单'); return; }
  paginateOrders(0);
}
async function turnOrders(step) {
  if (!orders.length) return;
  if (step < 0) { if (ordPage > 0) { ordPage--; paintOrderPage(); } return; }
  if (ordPage < ordPages.length - 1) { ordPage++; paintOrderPage(); return; }
  if (!ordMore) return;
  const first = orders.length;
  const a = await fetchOrders(Math.floor(first / ORDER_BATCH) + 1);
  if (a.gen !== ordGen || !ordersShown()) return;
  if (a.err || !a.list.length) {
    ordMore = false;
    paintOrderPage();
    if (a.err || a.refused) toast(a.refused ? a.err : '订单加载失败', true);
    return;
  }
  orders = orders.concat(a.list);
  ordTotal = a.total;
  ordMore = orders.length < ordTotal;
  $('sub-count').textContent = '共 ' + ordTotal + ' 笔订单';
  paginateOrders(first);
}
function typing() {
  const a = document.activeElement;
  return !!a && (a.tagName === 'INPUT' || a.tagName === 'TEXTAREA' || a.tagName === 'SELECT' || a.isContentEditable);
}
document.addEventListener('wheel', e => {
  if (!ordersShown() || typing() || Math.abs(e.deltaY) < 8) return;
  const now = Date.now();
  if (now - ordLastTurn < 350) return;
  ordLastTurn = now;
  turnOrders(e.deltaY > 0 ? 1 : -1);
}, { passive: true });
document.addEventListener('keydown', e => {
  if (!ordersShown() || typing()) return;
  if (e.key === 'ArrowRight' || e.key === 'PageDown') { e.preventDefault(); turnOrders(1); }
  else if (e.key === 'ArrowLeft' || e.key === 'PageUp') { e.preventDefault(); turnOrders(-1); }
});
window.addEventListener('resize', () => {
  clearTimeout(ordResizeTimer);
  ordResizeTimer = setTimeout(() => {
    if (ordersShown() && orders.length) paginateOrders((ordPages[ordPage] || [0])[0]);
  }, 120);
});

// ---- copying: the clipboard interface, else a hidden text area ----
async function copyText(text, done) {
  let ok = false;
  try { if (navigator.clipboard && navigator.clipboard.writeText) { await navigator.clipboard.writeText(text); ok = true; } } catch (e) { ok = false; }
  if (!ok) {
    const t = document.createElement('textarea');
    t.value = text;
    t.setAttribute('readonly', '');
    t.style.position = 'fixed';
    t.style.opacity = '0';
    document.body.appendChild(t);
    t.select();
    try { ok = document.execCommand('copy'); } catch (e) { ok = false; }
    t.remove();
  }
  toast(ok ? done : '复制失败', !ok);
}

function wireShop() {
  $('sh-buy').addEventListener('click', buy);
  $('bal-cancel').addEventListener('click', () => show('bal-dlg', false));
  $('bal-ok').addEventListener('click', payBalance);
  $('paid-ok').addEventListener('click', () => { show('paid-dlg', false); showPage('home'); });
  $('pay-check').addEventListener('click', manualCheck);
  $('pay-reopen').addEventListener('click', reopenPay);
  $('pay-close').addEventListener('click', closePay);
  $('or-prev').addEventListener('click', () => turnOrders(-1));
  $('or-next').addEventListener('click', () => turnOrders(1));
  pageHooks.shop = shopVisit;
  subLoaders.orders = () => { orders = []; ordPages = [[]]; ordPage = 0; $('or-list').textContent = ''; show('or-pager', false); return loadOrders(); };
}
