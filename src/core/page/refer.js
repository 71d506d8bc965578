// Invitation binding, the referral overview and its share text, invitation records, withdrawal of
// commission, help articles and support tickets.

const INVITE_MAX = 16;
const TRC20_RE = /^T[1-9A-HJ-NP-Za-km-z]{33}$/;
const AMOUNT_RE = /^\d+(\.\d{1,2})?$/;
let invite = null;

function finiteAtLeast0(v, dflt) {
  const n = typeof v === 'string' && v.trim() !== '' ? Number(v) : v;
  return typeof n === 'number' && isFinite(n) && n >= 0 ? n : dflt;
}
const bonusDays = () => finiteAtLeast0(invite && invite.bonus_days, 1);
const rebateRate = () => finiteAtLeast0(invite && invite.rebate_rate, 30);
function fmtBonus(d) {
  if (Number.isInteger(d) && d >= 1) return d + ' 天';
  const h = d * 24;
  if (Math.abs(h - Math.round(h)) < 1e-9) return Math.round(h) + ' 小时';
  return (Math.round(d * 100) / 100) + ' 天';
}
function shareText() {
  const code = String((invite && invite.code) || '');
  let site = String((invite && invite.share_url) || '') || location.origin;
  if (code) site += (site.indexOf('?') >= 0 ? '&' : '?') + 'code=' + encodeURIComponent(code);
  const b = bonusDays();
  return '我正在使用岚途，官网 ' + site + '，绑定我的推荐码 ' + code +
    (b > 0 ? '，双方各得 ' + fmtBonus(b) + ' VIP 时长' : '') + '，畅连专线，解锁全球网络。';
}
const money = v => '¥' + (v == null || v === '' ? '0' : String(v));
const fmtRatePct = v => String(Math.round(v * 100) / 100);

async function loadInvite() {
  let r;
  try { r = await apiGET('/v1/acct/invite'); } catch (e) { toast('加载失败：' + errText(e), true); return false; }
  if (!r || !r.ok) {
    const m = (r && r.msg) || '加载失败';
    toast(m, true);
    if (m.indexOf('登录') >= 0) setTimeout(() => showPage('login'), 1200);
    return false;
  }
  invite = r.data && typeof r.data === 'object' ? r.data : {};
  paintInvite();
  paintBind();
  return true;
}
function paintInvite() {
  const i = invite || {}, b = bonusDays(), rate = rebateRate();
  $('iv-code').textContent = i.code ? String(i.code) : '--';
  const n = Number(i.invited_count) || 0;
  $('iv-count').textContent = n + ' 人';
  $('iv-rcount').textContent = '（' + n + '）';
  $('iv-total').textContent = money(i.rebate_total);
  $('iv-balance').textContent = money(i.balance);
  $('iv-share').textContent = shareText();
  $('iv-rule1').textContent = b > 0 ? '邀请好友注册并绑定推荐码，双方各得 ' + fmtBonus(b) + ' VIP 时长；' : '邀请好友注册并绑定推荐码；';
  $('iv-rule2').textContent = '好友每次充值，您将获得充值金额 ' + fmtRatePct(rate) + '% 的返利金额；';
  for (const e of document.querySelectorAll('#sub-invite .rate-rule')) e.classList.toggle('hidden', rate === 0);
}

// ---- binding: the first click arms a confirmation that a second click within 5 s submits ----
const BIND_ARM_MS = 5000;
let bindArmed = null, bindTimer = null;
function paintBind() {
  const i = invite || {}, b = bonusDays();
  const bound = !!i.bound_code;
  show('bd-form', !bound);
  show('bd-bound', bound);
  $('bd-bcode').textContent = String(i.bound_code || '');
  $('bd-bat').textContent = String(i.bound_at || '');
  $('bd-tip').textContent = b > 0 ? '绑定邀请码后，双方各得 ' + fmtBonus(b) + ' VIP 时长' : '';
  show('bd-tip', b > 0);
}
function disarmBind() {
  clearTimeout(bindTimer);
  bindArmed = null;
  $('bd-btn').textContent = '绑定';
}
async function bindClick() {
  const btn = $('bd-btn');
  if (btn.disabled) return;
  const code = $('bd-code').value.replace(/\s+/g, '').toUpperCase();
  formErr('bd-err', '');
  if (!code) { disarmBind(); formErr('bd-err', '请输入邀请码'); return; }
  if (code.length > INVITE_MAX) { disarmBind(); formErr('bd-err', '邀请码最多 ' + INVITE_MAX + ' 位'); return; }
  if (invite && invite.code && String(invite.code).toUpperCase() === code) { disarmBind(); formErr('bd-err', '不能绑定自己的邀请码'); return; }
  if (bindArmed !== code) {
    clearTimeout(bindTimer);
    bindArmed = code;
    btn.textContent = '确认绑定 ' + code + '（不可更改）';
    bindTimer = setTimeout(disarmBind, BIND_ARM_MS);
    return;
  }
  disarmBind();
  btn.disabled = true;
  btn.textContent = '绑定中…';
  try {
    let r;
    try { r = await api('/v1/acct/bind_invite', { code }); } catch (e) { formErr('bd-err', '绑定失败：' + errText(e)); return; }
    if (!r || !r.ok) { formErr('bd-err', (r && r.msg) || '绑定失败'); markField('bind', r); return; }
    const d = r.data || {};
    $('bd-code').value = '';
    const b = finiteAtLeast0(d.bonus_days, 0);
    toast(b > 0 ? '绑定成功，双方各得 ' + fmtBonus(b) + ' VIP 时长' : '绑定成功');
    if (user) {
      if (d.expire_time_vip) user.expire_time_vip = d.expire_time_vip;
      user.invite_bound = 1;
      paintAccount();
    }
    loadMe(true);
    loadInvite();
    setTimeout(() => { if (curPage === 'sub' && curSub === 'bind') showPage('user'); }, 1500);
  } finally {
    btn.disabled = false;
    if (btn.textContent === '绑定中…') btn.textContent = '绑定';
  }
}

// ---- paged lists of 10: only the newest answer counts, an emptied page falls back to the last ----
function pagedList(cfg) {
  const st = { page: 1, gen: 0 };
  async function load(page) {
    st.page = Math.max(1, page || st.page);
    const gen = ++st.gen;
    let r;
    try { r = await apiGET(cfg.url(st.page)); } catch (e) { r = { ok: false, msg: '加载失败：' + errText(e) }; }
    if (gen !== st.gen) return true;
    const box = $(cfg.list);
    if (!r || !r.ok) {
      box.textContent = '';
      box.appendChild(el('div', 'empty err', (r && r.msg) || '加载失败'));
      show(cfg.pager, false);
      return false;
    }
    const d = r.data || {};
    const list = Array.isArray(d.list) ? d.list : [], total = Number(d.total) || 0;
    const size = Number(d.size) > 0 ? Number(d.size) : 10;
    const pages = Math.max(1, Math.ceil(total / size));
    if (!list.length && total > 0 && st.page > 1) return load(pages);
    box.textContent = '';
    if (!list.length) box.appendChild(el('div', 'empty', cfg.empty));
    for (const it of list) box.appendChild(cfg.row(it || {}));
    if (cfg.count) $('sub-count').textContent = cfg.count(total);
    const pg = $(cfg.pager);
    pg.textContent = '';
    if (pages > 1) {
      const prev = el('button', 'ghost', '上一页'), next = el('button', 'ghost', '下一页');
      prev.type = next.type = 'button';
      prev.disabled = st.page <= 1;
      next.disabled = st.page >= pages;
      prev.addEventListener('click', () => load(st.page - 1));
      next.addEventListener('click', () => load(st.page + 1));
      pg.appendChild(prev);
      pg.appendChild(el('span', null, st.page + ' / ' + pages));
      pg.appendChild(next);
    }
    show(cfg.pager, pages > 1);
    return true;
  }
  return { load, state: st };
}
const statusLabel = (labels, v) => labels[Number(v)] || '';
const records = pagedList({
  list: 'rc-list', pager: 'rc-pager', empty: '暂无邀请记录，快去邀请好友吧', count: t => '共邀请 ' + t + ' 人',
  url: p => '/v1/acct/records?kind=invitees&page=' + p + '&size=10',
  row: it => {
    const r = el('div', 'row');
    const name = String(it.name || '');
    r.appendChild(el('span', 'initial', name ? Array.from(name)[0].toUpperCase() : '?'));
    const m = el('div', 'rec-main');
    m.appendChild(el('div', null, name));
    m.appendChild(el('div', 'muted small', String(it.invited_at || '')));
    r.appendChild(m);
    r.appendChild(el('span', 'plus', '+¥' + (it.reward != null ? it.reward : '0')));
    return r;
  },
});
const WD_STATUS = { 0: '审核中', 1: '已打款', 2: '已驳回' };
const wdHistory = pagedList({
  list: 'wh-list', pager: 'wh-pager', empty: '暂无提现记录',
  url: p => '/v1/acct/records?kind=withdraw&page=' + p + '&size=10',
  row: it => {
    const r = el('div', 'row');
    const m = el('div', 'rec-main');
    const top = el('div', null, money(it.amount));
    if (parseFloat(it.fee) > 0) top.appendChild(el('span', 'muted small', ' 手续费 ¥' + it.fee));
    m.appendChild(top);
    m.appendChild(el('div', 'muted small', String(it.created_at || '') + (it.remark ? ' ' + it.remark : '')));
    r.appendChild(m);
    r.appendChild(el('span', 'st' + (Number(it.status) || 0), statusLabel(WD_STATUS, it.status)));
    return r;
  },
});
const TK_STATUS = { 0: '待处理', 1: '已回复', 2: '已关闭' };
const tickets = pagedList({
  list: 'tl-list', pager: 'tl-pager', empty: '还没有提交过工单', count: t => '共 ' + t + ' 条',
  url: p => '/v1/acct/tickets?page=' + p + '&size=10',
  row: it => {
    const r = el('div', 'row tk-item');
    const h = el('div', 'kv');
    h.style.display = 'flex';
    h.appendChild(el('b', 'grow', String(it.title || '')));
    h.appendChild(el('span', 'st' + (Number(it.status) || 0), statusLabel(TK_STATUS, it.status)));
    r.appendChild(h);
    r.appendChild(el('div', 'content small', String(it.content || '')));
    r.appendChild(el('div', 'muted small', String(it.created_at || '')));
    if (it.reply) {
      const rep = el('div', 'reply');
      rep.appendChild(el('div', 'muted', '客服回复 ' + String(it.replied_at || '')));
      rep.appendChild(el('div', 'content', String(it.reply)));
      r.appendChild(rep);
    }
    return r;
  },
});

// ---- withdrawal ----
let wd = null;
async function loadWithdraw(historyPage) {
  let r;
  try { r = await apiGET('/v1/acct/withdraw'); } catch (e) { r = { ok: false, msg: '加载失败：' + errText(e) }; }
  if (!r || !r.ok) { formErr('wd-err', (r && r.msg) || '加载失败'); wd = null; } else { wd = r.data || {}; formErr('wd-err', ''); }
  paintWithdraw();
  await wdHistory.load(historyPage || 1);
  return !!wd;
}
function wdFee() { return finiteAtLeast0(wd && wd.fee_rate, 0); }
function paintWithdraw() {
  const w = wd || {}, fee = wdFee();
  $('wd-bal').textContent = '¥' + fmtCents(toCents(w.balance));
  $('wd-frozen').textContent = '¥' + fmtCents(toCents(w.frozen));
  $('wd-min').textContent = '¥' + fmtCents(toCents(w.min_amount));
  $('wd-desc').textContent = '返利佣金仅支持提现到 TRC20 网络的 USDT 地址。' + (truthy(w.enabled) ? '' : '提现暂未开放。');
  $('wd-rmin').textContent = '单次提现不能低于 ¥' + fmtCents(toCents(w.min_amount));
  $('wd-rfee').textContent = fee > 0 ? '提现手续费：每次 ' + fmtRatePct(fee) + '%，从提现金额里扣' : '提现不收手续费';
  $('wd-addr').textContent = w.address ? String(w.address) : '未设置 · 提现前需先填写';
  $('wd-hint').textContent = '可提现 ¥' + fmtCents(toCents(w.balance));
  $('wd-apply').disabled = !(truthy(w.enabled) && w.address && !truthy(w.pending));
  paintPreview();
}
function paintPreview() {
  const w = wd || {}, a = $('wd-amount').value.trim();
  let text = '';
  if (truthy(w.pending)) text = '有一笔正在审核';
  else if (w.address && AMOUNT_RE.test(a) && toCents(a) > 0 && wdFee() > 0) text = '本次手续费 ¥' + fmtCents(Math.round(toCents(a) * wdFee() / 100));
  $('wd-preview').textContent = text;
}
async function saveAddress() {
  const address = $('wd-new-addr').value.trim(), password = $('wd-pass').value;
  formErr('wd-addr-err', '');
  if (!TRC20_RE.test(address)) { formErr('wd-addr-err', '请填写正确的 TRC20 地址（T 开头，34 位）'); return; }
  if (!password) { formErr('wd-addr-err', '请输入登录密码'); return; }
  await withBusy($('wd-save'), '保存中…', async () => {
    let r;
    try { r = await api('/v1/acct/withdraw_address', { address, password }); } catch (e) { formErr('wd-addr-err', '保存失败：' + errText(e)); return; }
    if (!r || !r.ok) { formErr('wd-addr-err', (r && r.msg) || '保存失败'); markField('address', r); return; }
    $('wd-pass').value = '';
    $('wd-new-addr').value = '';
    formErr('wd-addr-err', '收款地址已保存', true);
    await loadWithdraw(wdHistory.state.page);
  });
}
async function applyWithdraw() {
  const amount = $('wd-amount').value.trim();
  formErr('wd-err', '');
  if (!AMOUNT_RE.test(amount) || toCents(amount) <= 0) { formErr('wd-err', '请输入正确的金额（最多两位小数）'); return; }
  const address = String((wd && wd.address) || '');
  if (!window.confirm('确认提现 ¥' + amount + ' 到 ' + address + '？审核期间这笔金额会被冻结。')) return;
  await withBusy($('wd-apply'), '提交中…', async () => {
    try {
      let r;
      try { r = await api('/v1/acct/withdraw_apply', { amount }); } catch (e) { formErr('wd-err', '提交失败：' + errText(e)); return; }
      if (!r || !r.ok) { formErr('wd-err', (r && r.msg) || '提交失败'); markField('withdraw', r); return; }
      $('wd-amount').value = '';
      toast('提现申请已提交，等待审核打款');
      await loadWithdraw(1);
    } finally {
      paintWithdraw();
    }
  });
  paintWithdraw();
}

// ---- help articles: the body is the service's HTML, rebuilt from an inert parse through an allow-list ----
const ART_TAGS = new Set(['P', 'BR', 'HR', 'B', 'STRONG', 'I', 'EM', 'U', 'S', 'DEL', 'SUB', 'SUP', 'SMALL', 'SPAN', 'DIV',
  'H1', 'H2', 'H3', 'H4', 'H5', 'H6', 'UL', 'OL', 'LI', 'BLOCKQUOTE', 'PRE', 'CODE', 'TABLE', 'THEAD', 'TBODY', 'TR', 'TH', 'TD', 'A', 'IMG']);
// Dropped with everything inside them; any other unknown element is replaced by its children.
const ART_DROP = new Set(['SCRIPT', 'STYLE', 'IFRAME', 'FRAME', 'FRAMESET', 'OBJECT', 'EMBED', 'FORM', 'INPUT', 'BUTTON', 'SELECT',
  'TEXTAREA', 'SVG', 'MATH', 'TEMPLATE', 'NOSCRIPT', 'LINK', 'META', 'BASE', 'TITLE', 'HEAD', 'AUDIO', 'VIDEO', 'SOURCE', 'CANVAS']);
const SAFE_LINK_RE = /^(https?:\/\/|mailto:)/i;
const SAFE_IMG_RE = /^data:image\/(png|jpeg|gif|webp);base64,[A-Za-z0-9+/=\s]+$/i;
function openOutside(url) {
  if (!SAFE_LINK_RE.test(url)) return;
  if (openNative(url)) return;
  window.open(url, '_blank', 'noopener');
}
function cleanNode(src, out) {
  for (const n of Array.from(src.childNodes)) {
    if (n.nodeType === 3) { out.appendChild(document.createTextNode(n.nodeValue)); continue; }
    if (n.nodeType !== 1) continue;
    const tag = n.tagName.toUpperCase();
    if (ART_DROP.has(tag) || n.namespaceURI !== 'http://www.w3.org/1999/xhtml') continue;
    if (!ART_TAGS.has(tag)) { cleanNode(n, out); continue; }
    const e = document.createElement(tag.toLowerCase());
    if (tag === 'A') {
      const href = (n.getAttribute('href') || '').trim();
      if (SAFE_LINK_RE.test(href)) {
        e.setAttribute('href', href);
        e.setAttribute('rel', 'noopener noreferrer');
        e.addEventListener('click', ev => { ev.preventDefault(); openOutside(href); });
      }
    } else if (tag === 'IMG') {
      const s = (n.getAttribute('src') || '').trim();
      if (!SAFE_IMG_RE.test(s)) continue;
      e.setAttribute('src', s);
    } else if (tag === 'TD' || tag === 'TH') {
      for (const a of ['colspan', 'rowspan']) {
        const v = n.getAttribute(a);
        if (v && /^\d{1,2}$/.test(v)) e.setAttribute(a, v);
      }
    }
    for (const a of ['title', 'alt']) {
      const v = n.getAttribute(a);
      if (v != null && (a === 'title' || tag === 'IMG')) e.setAttribute(a, v);
    }
    cleanNode(n, e);
    out.appendChild(e);
  }
  return out;
}
function articleFragment(html) {
  // A template's content is inert: nothing in it runs or loads, and only the copies made by
  // cleanNode reach the page.
  const t = document.createElement('template');
  t.innerHTML = String(html == null ? '' : html);
  return cleanNode(t.content, document.createDocumentFragment());
}
let artGen = 0;
async function loadArticles() {
  show('hp-list', true);
  show('hp-article', false);
  const gen = ++artGen;
  let r;
  try { r = await apiGET('/v1/acct/articles'); } catch (e) { r = { ok: false, msg: '加载失败：' + errText(e) }; }
  if (gen !== artGen) return true;
  const box = $('hp-list');
  box.textContent = '';
  if (!r || !r.ok) { box.appendChild(el('div', 'empty err', (r && r.msg) || '加载失败')); return false; }
  const d = r.data;
  const list = Array.isArray(d) ? d : Array.isArray(d && d.list) ? d.list : [];
  if (!list.length) box.appendChild(el('div', 'empty', '暂无内容'));
  for (const a of list) {
    const row = el('div', 'row link', String((a && a.title) || ''));
    row.appendChild(el('span', 'chev', '›'));
    row.addEventListener('click', () => openArticle(a && a.id));
    box.appendChild(row);
  }
  return true;
}
async function openArticle(id) {
  const gen = ++artGen;
  let r;
  try { r = await apiGET('/v1/acct/article?id=' + encodeURIComponent(String(id == null ? '' : id))); } catch (e) { r = { ok: false, msg: '加载失败：' + errText(e) }; }
  if (gen !== artGen) return;
  if (!r || !r.ok) { toast((r && r.msg) || '加载失败', true); return; }
  const a = r.data || {};
  $('hp-title').textContent = String(a.title || '');
  $('hp-date').textContent = String(a.updated_at || a.created_at || '').slice(0, 10);
  const body = $('hp-body');
  body.textContent = '';
  body.appendChild(articleFragment(a.content != null ? a.content : a.body));
  show('hp-list', false);
  show('hp-article', true);
}

// ---- tickets ----
const chars = s => Array.from(s).length;
async function submitTicket() {
  const title = $('tk-title').value.trim(), content = $('tk-content').value.trim();
  formErr('tk-err', '');
  if (chars(title) < 2) { formErr('tk-err', '标题请写 2 个字以上'); return; }
  if (chars(title) > 100) { formErr('tk-err', '标题最多 100 个字'); return; }
  if (chars(content) < 5) { formErr('tk-err', '内容请写 5 个字以上'); return; }
  if (chars(content) > 2000) { formErr('tk-err', '内容最多 2000 个字'); return; }
  await withBusy($('tk-btn'), '提交中…', async () => {
    let r;
    try { r = await api('/v1/acct/ticket', { title, content }); } catch (e) { formErr('tk-err', '提交失败：' + errText(e)); return; }
    if (!r || !r.ok) { formErr('tk-err', (r && r.msg) || '提交失败'); markField('ticket', r); return; }
    $('tk-title').value = '';
    $('tk-content').value = '';
    toast('工单已提交，客服会尽快处理');
    setTimeout(() => openSub('tickets'), 0);
  });
}

function wireRefer() {
  $('bd-btn').addEventListener('click', bindClick);
  $('bd-code').addEventListener('input', () => { if (bindArmed) disarmBind(); });
  $('iv-code-row').addEventListener('click', () => { if (invite && invite.code) copyText(String(invite.code), '推荐码已复制'); });
  $('iv-count-row').addEventListener('click', () => openSub('records'));
  $('iv-records').addEventListener('click', () => openSub('records'));
  $('iv-copy').addEventListener('click', () => copyText(translate(shareText()), '已复制全文'));
  $('wd-save').addEventListener('click', saveAddress);
  $('wd-apply').addEventListener('click', applyWithdraw);
  $('wd-amount').addEventListener('input', paintPreview);
  $('wd-all').addEventListener('click', () => { $('wd-amount').value = fmtCents(toCents(wd && wd.balance)); paintPreview(); });
  $('hp-back').addEventListener('click', e => { e.preventDefault(); loadArticles(); });
  $('tk-btn').addEventListener('click', submitTicket);
  $('tk-list').addEventListener('click', e => { e.preventDefault(); openSub('tickets'); });
  subLoaders.bind = () => { disarmBind(); formErr('bd-err', ''); paintBind(); return loadInvite(); };
  subLoaders.invite = loadInvite;
  subLoaders.records = () => records.load(records.state.page);
  subLoaders.withdraw = () => loadWithdraw(wdHistory.state.page);
  subLoaders.help = loadArticles;
  subLoaders.ticket = () => { formErr('tk-err', ''); return true; };
  subLoaders.tickets = () => tickets.load(tickets.state.page);
}
