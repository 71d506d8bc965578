// The language switch: the live document is translated from its Simplified Chinese source, and
// whatever the script writes later is translated as it arrives.

const CJK_RE = /[\u4e00-\u9fff（）]/;
const EN_MAP = new Map(EN_DICT.split('\n').map(l => { const i = l.indexOf('|'); return [l.slice(0, i), l.slice(i + 1)]; }));
const TW_MAP = new Map();
for (let i = 0; i + 1 < TW_CHARS.length; i += 2) TW_MAP.set(TW_CHARS[i], TW_CHARS[i + 1]);

function trTw(s) {
  for (const [a, b] of TW_PHRASES) s = s.split(a).join(b);
  let out = '';
  for (const ch of s) out += TW_MAP.get(ch) || ch;
  return out;
}
// English for one string, white space around it kept.
function trEn(s) {
  const m = /^(\s*)([\s\S]*?)(\s*)$/.exec(s);
  const core = m[2];
  if (!CJK_RE.test(core)) return s;
  let out = EN_MAP.get(core);
  if (out === undefined) {
    for (const [re, f] of EN_PATTERNS) {
      const hit = re.exec(core);
      if (hit) { const r = f(hit); if (r != null) { out = r; break; } }
    }
  }
  if (out === undefined) {
    out = core;
    for (const [zh, en] of EN_WORDS) out = out.split(zh).join(' ' + en + ' ');
    out = out.replace(/([A-Za-z])(\d)/g, '$1 $2').replace(/(\d)([A-Za-z])/g, '$1 $2')
      .replace(/ {2,}/g, ' ').trim();
  }
  return m[1] + out + m[3];
}
function translate(s) {
  if (curLang === 'zh-CN' || !s || !CJK_RE.test(s)) return s;
  return curLang === 'en' ? trEn(s) : trTw(s);
}

// Source text per node and per attribute: { src, out }. A value equal to `out` was written by the
// translator; anything else was written by the page and becomes the new source.
const textSrc = new WeakMap(), attrSrc = new WeakMap();
const I18N_ATTRS = ['placeholder', 'title', 'aria-label'];
function skipped(node) {
  for (let e = node.nodeType === 1 ? node : node.parentElement; e; e = e.parentElement) {
    if (e.tagName === 'SCRIPT' || e.tagName === 'STYLE' || e.hasAttribute('data-noi18n')) return true;
  }
  return false;
}
function trText(node) {
  if (skipped(node)) return;
  const cur = node.nodeValue;
  let rec = textSrc.get(node);
  if (!rec || cur !== rec.out) { rec = { src: cur, out: cur }; textSrc.set(node, rec); }
  const out = translate(rec.src);
  rec.out = out;
  if (out !== cur) node.nodeValue = out;
}
function trAttrs(elem) {
  if (skipped(elem)) return;
  let recs = attrSrc.get(elem);
  for (const a of I18N_ATTRS) {
    if (!elem.hasAttribute(a)) continue;
    if (!recs) { recs = {}; attrSrc.set(elem, recs); }
    const cur = elem.getAttribute(a);
    let rec = recs[a];
    if (!rec || cur !== rec.out) rec = recs[a] = { src: cur, out: cur };
    const out = translate(rec.src);
    rec.out = out;
    if (out !== cur) elem.setAttribute(a, out);
  }
}
function trTree(root) {
  if (root.nodeType === 3) { trText(root); return; }
  if (root.nodeType !== 1 && root.nodeType !== 9) return;
  const w = document.createTreeWalker(root, NodeFilter.SHOW_TEXT | NodeFilter.SHOW_ELEMENT);
  if (root.nodeType === 1) trAttrs(root);
  for (let n = w.nextNode(); n; n = w.nextNode()) {
    if (n.nodeType === 3) trText(n); else trAttrs(n);
  }
}
let i18nObserver = null;
function watchDom() {
  if (i18nObserver || typeof MutationObserver !== 'function') return;
  i18nObserver = new MutationObserver(muts => {
    for (const m of muts) {
      if (m.type === 'characterData') trText(m.target);
      else if (m.type === 'attributes') trAttrs(m.target);
      else for (const n of m.addedNodes) trTree(n);
    }
  });
  i18nObserver.observe(document.documentElement, { subtree: true, childList: true, characterData: true, attributes: true, attributeFilter: I18N_ATTRS });
}
function applyLang(lang) {
  curLang = (lang === 'zh-TW' || lang === 'en') ? lang : 'zh-CN';
  if (curLang === 'zh-CN') sdel('vk_lang'); else sset('vk_lang', curLang);
  document.documentElement.lang = curLang === 'en' ? 'en' : curLang;
  trTree(document.body);
  document.title = translate('岚途');
  watchDom();
}
