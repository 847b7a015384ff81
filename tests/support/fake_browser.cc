#include "support/fake_browser.h"

#include <sys/stat.h>

#include <fstream>

#include "platform/json.h"

namespace fs = std::filesystem;

// A stand-in browser: answers the commands it reads on descriptor 3 (NUL-ended JSON texts) on descriptor
// 4, sending noise before each reply: an event, a stale reply, text that is no JSON. It shows no page at
// first, so the launch makes one; "Broken.method" fails, a script that throws throws, any other script
// but the ready-state check reads as a page, and "Target.getTargetInfo" answers the page's address (fails
// without one), and "Page.getFrameTree" the page's frame with that address and its origin; a page of its
// own is made in a context of its own for each conversation. It writes the method of every command it gets into the log, a line each, and "page script"
// for every script that reads the page. With an exit code it ends at once instead.
fs::path fake_browser(const fs::path& dir, const FakeBrowserOptions& options) {
  const fs::path script = dir / "fake-browser";
  std::ofstream out(script);
  out << "#!/bin/sh\n";
  if (options.exit_code) {
    out << "exit " << *options.exit_code << "\n";
  } else {
    out << "exec python3 - \"$@\" <<'EOF'\n"
        << "import json, os\n"
        << "page_url = " << Json(options.page_url).dump() << "\n"
        << "log = open(" << Json(options.log.string()).dump() << " or '/dev/null', 'a', buffering=1)\n"
        << R"PY(import urllib.parse
buffer = b''
def origin_of(url):
    parts = urllib.parse.urlsplit(url)
    if parts.scheme not in ('http', 'https'):
        return '://'
    return parts.scheme + '://' + parts.netloc
def send(message):
    os.write(4, (message if isinstance(message, bytes) else json.dumps(message).encode()) + b'\0')
while True:
    chunk = os.read(3, 65536)
    if not chunk:
        break
    buffer += chunk
    while b'\0' in buffer:
        text, buffer = buffer.split(b'\0', 1)
        command = json.loads(text)
        ident, method = command['id'], command['method']
        log.write(method + '\n')
        send({'method': 'Page.loadEventFired', 'params': {}})
        send({'id': ident + 100, 'result': {'stale': True}})
        send(b'not json')
        if method == 'Target.getTargets':
            send({'id': ident, 'result': {'targetInfos': [{'type': 'service_worker', 'targetId': 'w'}]}})
        elif method == 'Target.createBrowserContext':
            send({'id': ident, 'result': {'browserContextId': 'context'}})
        elif method == 'Page.getFrameTree' and page_url == '':
            send({'id': ident, 'error': {'code': -32000, 'message': 'No frame'}})
        elif method == 'Page.getFrameTree':
            send({'id': ident, 'result': {'frameTree': {'frame': {'id': 'f', 'url': page_url, 'securityOrigin': origin_of(page_url)}}}})
        elif method == 'Target.createTarget':
            send({'id': ident, 'result': {'targetId': 'made'}})
        elif method == 'Target.attachToTarget':
            send({'id': ident, 'result': {'sessionId': 'session-of-' + command['params']['targetId']}})
        elif method == 'Target.getTargetInfo' and page_url == '':
            send({'id': ident, 'error': {'code': -32000, 'message': 'No target with given id found'}})
        elif method == 'Target.getTargetInfo':
            send({'id': ident, 'result': {'targetInfo': {'targetId': command['params']['targetId'], 'url': page_url}}})
        elif method == 'Broken.method':
            send({'id': ident, 'error': {'code': -32000}})
        elif method == 'Runtime.evaluate' and command['params']['expression'] == 'document.readyState':
            send({'id': ident, 'result': {'result': {'type': 'string', 'value': 'complete'}}})
        elif method == 'Runtime.evaluate' and 'throw' in command['params']['expression']:
            send({'id': ident, 'result': {'exceptionDetails': {'text': 'Uncaught', 'exception': {'description': 'Error: boom\n    at x'}}}})
        elif method == 'Runtime.evaluate':
            log.write('page script\n')
            send({'id': ident, 'result': {'result': {'type': 'object', 'value': {'title': 'Fake', 'url': page_url, 'text': 'fake page text'}}}})
        else:
            send({'id': ident, 'result': {'echo': method, 'sessionId': command.get('sessionId', ''), 'params': command['params']}})
)PY" << "EOF\n";
  }
  out.close();
  ::chmod(script.c_str(), 0755);
  return script;
}

