// The C interface between gui and its web-engine module, loaded at run time so that a desktop
// without the engine still gets the page (in the default browser). Widgets travel as void*
// (GtkWidget* on Linux) so this header needs no toolkit.
#pragma once

extern "C" {

inline constexpr int kVarkelEngineAbi = 2;

struct VarkelEngineHost {
  void* ctx;
  void (*log)(void* ctx, const char* line);
  // The page called its trayShow function.
  void (*trayShow)(void* ctx);
  // An http(s) link off the control origin: the host hands it to the desktop's browser.
  void (*openExternal)(void* ctx, const char* uri);
  // The page's own request to the control API (every POST but the status poll) started or ended,
  // as a JSON object {"phase":"start"|"end","path":"/v1/...","ok":bool,"error":"..."}; the
  // host learns from it which changes the user asked for.
  void (*pageRequest)(void* ctx, const char* event);
};

struct VarkelEngine {
  int abi;
  // A web view that keeps its storage under dataDir and its cache under cacheDir, loads only
  // pages of origin ("http://host:port"), and offers the page a trayShow function. Returns
  // nullptr with *why set (the engine's own words) on failure. host must outlive the view.
  void* (*create)(const VarkelEngineHost* host, const char* dataDir, const char* cacheDir, const char* origin,
                  char* why, int whySize);
  void (*load)(void* view, const char* uri);
  void (*eval)(void* view, const char* script);
  // The page shown in place of the engine's own when the control origin cannot be loaded.
  void (*setErrorPage)(void* view, const char* html);
};

// The module's one entry point.
const VarkelEngine* varkel_engine(void);
typedef const VarkelEngine* (*VarkelEngineEntry)(void);
}
