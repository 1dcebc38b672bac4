#include "shell/gtk/page_scripts.hpp"

#include <fmt/format.h>

namespace vx::shell::gtk {
namespace {

// Every script starts by refusing to run anywhere but on the application's own origin; the user
// script allow-list says the same, this guards against a pattern the engine reads differently.
constexpr std::string_view kOriginGuard =
    "if (location.protocol !== 'app:' || location.host !== 'localhost') return;";

}  // namespace

std::string secret_script(std::string_view secret) {
    return fmt::format(R"JS((() => {{ {}
  window.__VANTORIX_SECRET__ = "{}";
}})();)JS",
                       kOriginGuard, secret);
}

std::string console_script(std::string_view secret) {
    return fmt::format(R"JS((() => {{ {}
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vantorixConsole;
  if (!handler) return;
  const secret = "{}";
  const text = (a) => {{
    if (typeof a === 'string') return a;
    if (a instanceof Error) return a.stack ? `${{a}}\n${{a.stack}}` : String(a);
    try {{ const j = JSON.stringify(a); return j === undefined ? String(a) : j; }} catch {{ return String(a); }}
  }};
  const send = (level, args) => {{
    try {{ handler.postMessage({{ level, text: Array.from(args, text).join(' '), secret }}); }} catch {{}}
  }};
  for (const level of ['log', 'info', 'warn', 'error', 'debug']) {{
    const original = console[level];
    console[level] = function (...args) {{ send(level, args); return original.apply(console, args); }};
  }}
  window.addEventListener('error', (e) => send('error', [`uncaught ${{e.message}} at ${{e.filename}}:${{e.lineno}}`]));
  window.addEventListener('unhandledrejection', (e) => send('error', ['unhandled rejection', e.reason]));
}})();)JS",
                       kOriginGuard, secret);
}

std::string probe_script(std::string_view secret) {
    return fmt::format(R"JS((() => {{ {}
  if (window !== window.top) return;
  const handler = window.webkit.messageHandlers.vantorix;
  const secret = "{}";
  const call = (name, args, s = secret) => Promise.resolve(handler.postMessage({{ name, args, secret: s }}));
  const log = (what, value) => console.log(`[probe] ${{what}}: ${{JSON.stringify(value)}}`);
  window.addEventListener('load', async () => {{
    try {{
      log('version', await call('plugin:app|version', {{}}));
      log('wrong secret', await call('plugin:app|version', {{}}, 'not-the-secret'));
      log('unknown command', await call('vantorix_probe_unknown', {{}}));
      try {{ localStorage.setItem('vantorix-probe', '1'); log('storage', localStorage.getItem('vantorix-probe')); }}
      catch (e) {{ log('storage', String(e)); }}
      const bridge = window.__VANTORIX__;
      if (bridge) {{
        let deliver;
        const got = new Promise((resolve) => {{ deliver = resolve; }});
        await bridge.event.listen('vantorix-probe', (e) => deliver(e.payload));
        await call('plugin:event|emit', {{ event: 'vantorix-probe', payload: {{ n: 42, text: 'é"\u2028' }} }});
        log('event', await got);
      }} else {{
        log('event', 'no bridge on this page');
      }}
    }} catch (e) {{
      log('failed', String(e));
    }}
  }});
}})();)JS",
                       kOriginGuard, secret);
}

std::string dispatch_script(std::string_view name, std::string_view payload_json) {
    std::string s;
    s.reserve(payload_json.size() + name.size() + 96);
    s += "window.__VANTORIX_DISPATCH__ && window.__VANTORIX_DISPATCH__(\"";
    s += name;
    s += "\", ";
    s += payload_json;
    s += ");";
    return s;
}

}  // namespace vx::shell::gtk
