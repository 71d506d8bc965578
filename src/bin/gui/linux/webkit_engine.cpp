// The WebKitGTK side of the web engine, built as a module that gui loads at run time.
#include <webkit2/webkit2.h>

#include <algorithm>
#include <string>

#include "bin/gui/engine_abi.h"

namespace {

struct View {
  const VarkelEngineHost* host = nullptr;
  std::string origin;  // scheme://host:port, normalised
  int failures = 0;
  guint retry = 0;
  std::string retryURI;
  std::string errorPage;  // shown in place of the engine's error page for the control origin
};

void hostLog(View* v, const std::string& line) {
  if (v->host->log) v->host->log(v->host->ctx, line.c_str());
}

// scheme://host:port with the scheme's default port made explicit; "" for anything else.
std::string originOf(const char* uri) {
  GUri* u = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (u == nullptr) return {};
  std::string scheme = g_uri_get_scheme(u) ? g_uri_get_scheme(u) : "";
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), ::tolower);
  const char* host = g_uri_get_host(u);
  std::string out;
  if ((scheme == "http" || scheme == "https") && host != nullptr && *host != 0) {
    int port = g_uri_get_port(u);
    if (port < 0) port = scheme == "http" ? 80 : 443;
    std::string h = host;
    std::transform(h.begin(), h.end(), h.begin(), ::tolower);
    out = scheme + "://" + h + ":" + std::to_string(port);
  }
  g_uri_unref(u);
  return out;
}

gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  auto* v = static_cast<View*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // The server answered: whatever failed before has recovered, so back-off starts over.
    auto* r = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    const char* ruri = webkit_uri_response_get_uri(webkit_response_policy_decision_get_response(r));
    if (ruri != nullptr && originOf(ruri) == v->origin) v->failures = 0;
    return FALSE;
  }
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri == nullptr) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  std::string o = originOf(uri);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && !o.empty() && o == v->origin) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  if (std::string(uri) == "about:blank" && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Links elsewhere (and pages the control origin opens in a new window) belong in the browser;
  // other schemes (file:, data:, javascript: ...) go nowhere.
  webkit_policy_decision_ignore(decision);
  if (!o.empty() && v->host->openExternal) v->host->openExternal(v->host->ctx, uri);
  return TRUE;
}

gboolean onPermission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

gboolean onLoadFailed(WebKitWebView* view, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
  auto* v = static_cast<View*>(data);
  // A navigation we refused or replaced is not a failure of the page.
  if (error->domain == WEBKIT_POLICY_ERROR ||
      g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) {
    return FALSE;
  }
  if (originOf(uri) != v->origin) return FALSE;
  static const int backoff[] = {1, 2, 4, 8, 16, 30};
  int delay = backoff[std::min(v->failures, 5)];
  v->failures++;
  hostLog(v, std::string("page load failed: ") + uri + ": " + error->message + "; retrying in " +
                 std::to_string(delay) + "s");
  if (v->retry != 0) g_source_remove(v->retry);
  v->retryURI = uri;
  g_object_ref(view);
  v->retry = g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT, delay,
      [](gpointer p) -> gboolean {
        auto* wv = WEBKIT_WEB_VIEW(p);
        auto* vv = static_cast<View*>(g_object_get_data(G_OBJECT(wv), "varkel-view"));
        if (vv != nullptr) {
          vv->retry = 0;
          webkit_web_view_load_uri(wv, vv->retryURI.c_str());
        }
        return G_SOURCE_REMOVE;
      },
      view, g_object_unref);
  if (v->errorPage.empty()) return FALSE;  // WebKit shows its own error page until the retry succeeds
  // Ours instead, standing in for the page's address so that the retry and a reload replace it.
  webkit_web_view_load_alternate_html(view, v->errorPage.c_str(), uri, nullptr);
  return TRUE;
}

void onWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* v = static_cast<View*>(data);
  hostLog(v, reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                 ? "web view: the page's process ran out of memory; reloading"
                 : "web view: the page's process ended; reloading");
  webkit_web_view_reload(view);
}

// Tells the host about the page's requests to the control API: which ones the user started (every
// POST but the status poll) and how they ended. The page's own code is unchanged; fetch is only
// wrapped.
const char* kRequestHook = R"JS((function () {
  const orig = window.fetch;
  if (typeof orig !== 'function') return;
  const tell = m => { try { window.webkit.messageHandlers.varkelRequest.postMessage(JSON.stringify(m)); } catch (e) { } };
  window.fetch = function (input, init) {
    const p = orig.apply(this, arguments);
    let method = 'GET', path = '';
    try {
      method = String((init && init.method) || (input && typeof input === 'object' && input.method) || 'GET').toUpperCase();
      path = new URL(typeof input === 'string' ? input : input.url, location.href).pathname;
    } catch (e) { return p; }
    if (method !== 'POST' || path.indexOf('/v1/') !== 0 || path === '/v1/status') return p;
    tell({ phase: 'start', path: path });
    p.then(r => r.clone().text().then(t => {
      let ok = r.ok, error = r.ok ? '' : (t.trim() || ('HTTP ' + r.status));
      try { const j = JSON.parse(t); if (j && j.ok === false) { ok = false; error = j.error || j.msg || ''; } } catch (e) { }
      tell({ phase: 'end', path: path, ok: ok, error: error });
    }), e => tell({ phase: 'end', path: path, ok: false, error: String((e && e.message) || e) }))
      .catch(() => tell({ phase: 'end', path: path, ok: false, error: '' }));
    return p;
  };
})();)JS";

void onPageRequest(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* v = static_cast<View*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (v->host->pageRequest == nullptr || value == nullptr || !jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  v->host->pageRequest(v->host->ctx, text);
  g_free(text);
}

void onTrayShow(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer data) {
  auto* v = static_cast<View*>(data);
  if (v->host->trayShow) v->host->trayShow(v->host->ctx);
}

void* create(const VarkelEngineHost* host, const char* dataDir, const char* cacheDir, const char* origin, char* why,
             int whySize) {
  auto* v = new View();
  v->host = host;
  v->origin = originOf(origin);
  if (v->origin.empty()) {
    delete v;
    if (why != nullptr && whySize > 0) g_strlcpy(why, "the control URL is not an http(s) address", whySize);
    return nullptr;
  }
  WebKitWebsiteDataManager* data =
      webkit_website_data_manager_new("base-data-directory", dataDir, "base-cache-directory", cacheDir, nullptr);
  WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(ucm, "trayShow");
  g_signal_connect(ucm, "script-message-received::trayShow", G_CALLBACK(onTrayShow), v);
  webkit_user_content_manager_register_script_message_handler(ucm, "varkelRequest");
  g_signal_connect(ucm, "script-message-received::varkelRequest", G_CALLBACK(onPageRequest), v);
  // URL patterns match the host without its port.
  GUri* parsed = g_uri_parse(origin, G_URI_FLAGS_NONE, nullptr);
  std::string allow = std::string(g_uri_get_scheme(parsed)) + "://" + g_uri_get_host(parsed) + "/*";
  g_uri_unref(parsed);
  const char* allowList[] = {allow.c_str(), nullptr};
  WebKitUserScript* script = webkit_user_script_new(
      "window.trayShow = function () { window.webkit.messageHandlers.trayShow.postMessage(0); };",
      WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowList, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
  script = webkit_user_script_new(kRequestHook, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowList, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);

  GtkWidget* w =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm, nullptr));
  g_object_unref(ctx);
  g_object_unref(ucm);
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(w));
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_object_set_data_full(G_OBJECT(w), "varkel-view", v, [](gpointer p) {
    auto* view = static_cast<View*>(p);
    if (view->retry != 0) g_source_remove(view->retry);
    delete view;
  });
  g_signal_connect(w, "decide-policy", G_CALLBACK(onDecidePolicy), v);
  g_signal_connect(w, "permission-request", G_CALLBACK(onPermission), v);
  g_signal_connect(w, "load-failed", G_CALLBACK(onLoadFailed), v);
  g_signal_connect(w, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), v);
  return w;
}

void load(void* view, const char* uri) { webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri); }

void eval(void* view, const char* script) {
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), script, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void setErrorPage(void* view, const char* html) {
  auto* v = static_cast<View*>(g_object_get_data(G_OBJECT(view), "varkel-view"));
  if (v != nullptr) v->errorPage = html != nullptr ? html : "";
}

const VarkelEngine kEngine{kVarkelEngineAbi, create, load, eval, setErrorPage};

}  // namespace

extern "C" __attribute__((visibility("default"))) const VarkelEngine* varkel_engine(void) { return &kEngine; }
