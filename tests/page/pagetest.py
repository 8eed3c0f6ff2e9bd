"""The right-click menu's page tests: one table of cases, run unchanged in
each engine. An engine loads the fixture page from a given host, evaluates
the menu script there as the program does, runs page script and sends real
mouse input. Usage: run.py webkit|chromium SCRIPT [--rounds N]."""

import http.server
import json
import os
import socket
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PAGE = open(os.path.join(HERE, "page.html"), "rb").read()

# The host kinds a page can come from: the developer context holds on the
# first two only.
LOCALHOST, LOCAL_CONTENT, OTHER = "localhost", "local-content", "other"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class PageServer:
    """Serves the fixture page on a free loopback port, at every path."""

    def __init__(self):
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(PAGE)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                self.wfile.write(PAGE)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class Failure(AssertionError):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def equal(actual, expected, what):
    if actual != expected:
        raise Failure(f"{what}: expected {expected!r}, got {actual!r}")


# ---- page probes ----------------------------------------------------------------------

MENUS = """
  return Array.from(document.querySelectorAll('.kestrova-ctx')).map(function (m) {
    var r = m.getBoundingClientRect();
    return { parent: m.parentNode === document.body ? 'body' : String(m.parentNode && m.parentNode.nodeName),
             left: r.left, top: r.top, right: r.right, bottom: r.bottom,
             styleLeft: m.style.left, styleTop: m.style.top,
             children: Array.from(m.children).map(function (c) {
               return { cls: c.className, text: c.textContent, markup: c.children.length };
             }) };
  });
"""


def center(e, selector):
    return e.js(f"""
      var r = document.querySelector({json.dumps(selector)}).getBoundingClientRect();
      return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];""")


def wait(e, body, what, timeout=5.0):
    deadline = time.monotonic() + timeout
    while True:
        value = e.js(body)
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure(f"timed out waiting for {what}")
        time.sleep(0.02)


def menus(e):
    return e.js(MENUS)


def open_menu(e, x, y):
    """A real right-click; waits until the page has seen it and returns the one menu."""
    seen = e.js("return window.__contextmenus.length;")
    e.right_click(x, y)
    wait(e, f"return window.__contextmenus.length > {seen};", "the right-click")
    shown = menus(e)
    equal(len(shown), 1, "menus after a right-click")
    return shown[0]


def click_item(e, label):
    x, y = e.js(f"""
      var item = Array.from(document.querySelectorAll('.kestrova-ctx .item'))
                      .find(function (i) {{ return i.textContent === {json.dumps(label)}; }});
      var r = item.getBoundingClientRect();
      return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];""")
    e.click(x, y)


def no_page_errors(e):
    equal(e.js("return window.__errors;"), [], "errors reaching the page")


def labels(menu):
    return [(c["cls"], c["text"]) for c in menu["children"]]


# ---- the cases ------------------------------------------------------------------------


def case_guard(e, home):
    e.open(OTHER)
    e.evaluate_menu_script()
    e.evaluate_menu_script()
    equal(e.js("""return Array.from(document.querySelectorAll('style'))
                    .filter(function (s) { return s.textContent.indexOf('.kestrova-ctx') >= 0; })
                    .map(function (s) { return s.parentNode === document.documentElement; });"""),
          [True], "menu style elements (true: on the root element)")
    equal(e.js("return window.__KESTROVA_CTXMENU__;"), True, "guard flag")
    # A second listener set would open a second menu on the same right-click.
    x, y = center(e, "#text")
    open_menu(e, x, y)
    e.click(600, 400)
    wait(e, "return document.querySelectorAll('.kestrova-ctx').length === 0;", "the menu to close")


def case_style(e, home):
    e.open(LOCALHOST)
    menu = open_menu(e, 60, 400)
    style = e.js("""
      function pick(el, names) {
        var cs = getComputedStyle(el), out = {};
        names.forEach(function (n) { out[n] = cs.getPropertyValue(n); });
        return out;
      }
      var m = document.querySelector('.kestrova-ctx');
      return {
        menu: pick(m, ['position', 'z-index', 'min-width', 'background-color', 'color',
                       'border-top-width', 'border-top-style', 'border-top-color',
                       'border-left-color', 'border-bottom-right-radius', 'padding-top',
                       'padding-left', 'font-size', 'line-height', 'font-family', 'box-shadow',
                       'user-select', '-webkit-user-select']),
        item: pick(m.querySelector('.item:not(.dev-only)'),
                   ['padding-top', 'padding-right', 'padding-bottom', 'padding-left',
                    'border-top-left-radius', 'cursor', 'color', 'background-color']),
        dev: pick(m.querySelector('.item.dev-only'), ['color', 'cursor', 'padding-left']),
        sep: pick(m.querySelector('.sep'), ['height', 'background-color', 'margin-top',
                                             'margin-right', 'margin-bottom', 'margin-left'])
      };""")
    expected = {
        "menu": {
            "position": "fixed", "z-index": "2147483647", "min-width": "200px",
            "background-color": "rgb(31, 32, 36)", "color": "rgb(240, 240, 242)",
            "border-top-width": "1px", "border-top-style": "solid",
            "border-top-color": "rgba(255, 255, 255, 0.12)",
            "border-left-color": "rgba(255, 255, 255, 0.12)",
            "border-bottom-right-radius": "8px", "padding-top": "4px", "padding-left": "4px",
            "font-size": "13px", "line-height": "18.2px",
            "font-family": '-apple-system, BlinkMacSystemFont, "Segoe UI", system-ui, sans-serif',
            "box-shadow": "rgba(0, 0, 0, 0.4) 0px 8px 24px 0px", "user-select": "none",
        },
        "item": {
            "padding-top": "6px", "padding-right": "10px", "padding-bottom": "6px",
            "padding-left": "10px", "border-top-left-radius": "5px", "cursor": "pointer",
            "color": "rgb(240, 240, 242)", "background-color": "rgba(0, 0, 0, 0)",
        },
        "dev": {"color": "rgb(176, 176, 184)", "cursor": "pointer", "padding-left": "10px"},
        "sep": {
            "height": "1px", "background-color": "rgba(255, 255, 255, 0.08)",
            "margin-top": "3px", "margin-right": "4px", "margin-bottom": "3px", "margin-left": "4px",
        },
    }
    # Engines that know the property only by its prefixed name report it there.
    user_select = style["menu"].pop("user-select") or style["menu"]["-webkit-user-select"]
    equal(user_select, "none", "menu user-select")
    del expected["menu"]["user-select"]
    # 13px * 1.4, give or take the engine's float rounding.
    line = style["menu"].pop("line-height")
    check(line.endswith("px") and abs(float(line[:-2]) - 18.2) < 0.01, f"menu line-height {line}")
    del expected["menu"]["line-height"]
    style["menu"].pop("-webkit-user-select")
    for part, values in expected.items():
        for name, value in values.items():
            equal(style[part][name], value, f"{part} {name}")
    check(menu["right"] - menu["left"] >= 200, f"menu narrower than its minimum: {menu}")
    # The hover colour, under the real pointer.
    x, y = e.js("""var r = document.querySelector('.kestrova-ctx .item').getBoundingClientRect();
                   return [Math.round(r.left + 20), Math.round(r.top + r.height / 2)];""")
    e.move(x, y)
    wait(e, """return getComputedStyle(document.querySelector('.kestrova-ctx .item'))
                 .backgroundColor === 'rgb(43, 44, 51)';""", "the hover background")


def case_items(e, home):
    back = "Back to " + home[len("https://"):]
    plain = [("item", "Reload"), ("sep", ""), ("item", "Copy"), ("item", "Paste"),
             ("item", "Select All"), ("sep", ""), ("item", back)]
    developer = plain[:1] + [("item dev-only", "Toggle DevTools")] + plain[1:]
    for kind, expected in ((OTHER, plain), (LOCALHOST, developer), (LOCAL_CONTENT, developer)):
        e.open(kind)
        # The shell's page API is present on every page; it marks no developer context.
        e.js("window.__KESTROVA__ = { invoke: function () { return Promise.resolve(null); } };")
        menu = open_menu(e, 100, 400)
        equal(labels(menu), expected, f"items on a page from {kind}")
        equal([c["markup"] for c in menu["children"]], [0] * len(expected), "markup in items")
        equal(menu["parent"], "body", "menu parent")
    no_page_errors(e)


def case_targets(e, home):
    e.open(OTHER)
    e.js("""var t = document.querySelector('#text').firstChild, r = document.createRange();
            r.setStart(t, 6); r.setEnd(t, 11);
            getSelection().removeAllRanges(); getSelection().addRange(r);""")
    sel = e.js("""var r = getSelection().getRangeAt(0).getBoundingClientRect();
                  return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];""")
    targets = [("link", center(e, "#link")), ("image", center(e, "#image")),
               ("text", sel), ("field", center(e, "#field")), ("area", center(e, "#area"))]
    native_before = e.native_menus()
    for index, (name, (x, y)) in enumerate(targets):
        menu = open_menu(e, x, y)
        heard = e.js("return window.__contextmenus[window.__contextmenus.length - 1];")
        equal(heard["target"], name, f"right-click target for {name}")
        check(heard["prevented"], f"the right-click on {name} kept its default action")
        equal((menu["left"], menu["top"]), (x, y), f"menu position for {name}")
        equal(len(menu["children"]), 7, f"items for {name}")
        if name == "text":
            equal(e.js("return String(getSelection());"), "words", "selection after the right-click")
        if index + 1 < len(targets):
            e.js("document.querySelector('.kestrova-ctx') && document.querySelector('.kestrova-ctx').remove();")
    equal(e.native_menus(), native_before, "the web view's own context menus")
    equal(e.js("return location.hash;"), "", "navigation by the link")
    no_page_errors(e)


def case_placement(e, home):
    e.open(LOCALHOST)
    # The viewport's edges are the window's inner size: a classic scrollbar
    # would sit inside it.
    e.js("document.documentElement.style.overflow = 'hidden';")
    w, h = e.js("return [innerWidth, innerHeight];")
    menu = open_menu(e, w - 3, h - 3)
    equal((menu["right"], menu["bottom"]), (w - 8, h - 8), "corner menu's right and bottom edges")
    equal((menu["styleLeft"], menu["styleTop"]),
          (f"{w - 8 - (menu['right'] - menu['left']):g}px",
           f"{h - 8 - (menu['bottom'] - menu['top']):g}px"), "left and top as written")
    # Near the right edge only: shifted left, not up.
    menu = open_menu(e, w - 20, 50)
    equal((menu["right"], menu["top"]), (w - 8, 50), "right-edge menu")
    # Near the bottom only: shifted up, not left.
    menu = open_menu(e, 30, h - 5)
    equal((menu["left"], menu["bottom"]), (30, h - 8), "bottom-edge menu")


def case_second_right_click(e, home):
    e.open(OTHER)
    open_menu(e, 60, 60)
    menu = open_menu(e, 380, 120)
    equal((menu["left"], menu["top"]), (380, 120), "second menu's position")
    equal(e.js("return document.querySelectorAll('.kestrova-ctx, .kestrova-ctx *').length;"),
          8, "menu elements in the document (one menu, seven rows)")


def case_closing(e, home):
    w, h = None, None
    rules = [
        ("click elsewhere", lambda: e.click(600, 400)),
        ("document scroll", lambda: e.js("window.scrollTo(0, 200);")),
        ("inner element scroll", lambda: e.js("document.querySelector('#inner').scrollTop = 60;")),
        ("window blur", lambda: e.js("document.querySelector('#frame').contentWindow.focus();")),
        ("window resize", lambda: e.resize(w - 40, h - 30)),
    ]
    for rule, act in rules:
        e.open(OTHER)
        w, h = e.window_size()
        if rule == "window blur":
            e.js("window.focus(); document.querySelector('#field').focus();")
            wait(e, "return document.hasFocus();", "the page to have the focus")
        open_menu(e, 120, 400)
        act()
        wait(e, "return document.querySelectorAll('.kestrova-ctx').length === 0;",
             f"the menu to close on {rule}")
        if rule == "window resize":
            e.resize(w, h)
        no_page_errors(e)


def case_item_closes_before_action(e, home):
    e.open(OTHER)
    e.js("""window.__commands = [];
            var exec = document.execCommand.bind(document);
            document.execCommand = function (name) {
              window.__commands.push([name, document.querySelectorAll('.kestrova-ctx').length]);
              return exec.apply(null, arguments);
            };
            document.querySelector('#field').focus();""")
    x, y = center(e, "#field")
    open_menu(e, x, y)
    click_item(e, "Select All")
    wait(e, "return window.__commands.length === 1;", "Select All to run")
    equal(e.js("return window.__commands;"), [["selectAll", 0]], "commands run (menus open at the time)")
    equal(e.js("var f = document.querySelector('#field'); return [f.selectionStart, f.selectionEnd];"),
          [0, len("first field")], "selection in the field after Select All")
    no_page_errors(e)


def case_throwing_actions(e, home):
    # Copy's own command throws; Toggle DevTools meets a bridge whose invoke
    # returns no promise, so the action itself throws in the click listener.
    e.open(LOCALHOST)
    e.js("document.execCommand = function () { throw new Error('refused'); };"
         "window.__KESTROVA__ = { invoke: function () { window.__invoked = true; } };")
    for label in ("Copy", "Toggle DevTools"):
        open_menu(e, 100, 400)
        click_item(e, label)
        wait(e, "return document.querySelectorAll('.kestrova-ctx').length === 0;", f"{label} to close the menu")
    equal(e.js("return window.__invoked === true;"), True, "the bridge was reached")
    e.js("return new Promise(function (r) { setTimeout(r, 50); });")
    no_page_errors(e)


def case_toggle_devtools(e, home):
    # Neither bridge object: nothing visible happens, nothing leaks.
    e.open(LOCALHOST)
    before = e.js("return [document.body.innerHTML, location.href, document.title];")
    open_menu(e, 100, 400)
    click_item(e, "Toggle DevTools")
    wait(e, "return document.querySelectorAll('.kestrova-ctx').length === 0;", "the menu to close")
    e.js("return new Promise(function (r) { setTimeout(r, 50); });")
    equal(e.js("return [document.body.innerHTML, location.href, document.title];"), before,
          "page after Toggle DevTools without a bridge")
    no_page_errors(e)
    # A __KESTROVA_IPC__ is the page's own object, whatever its name says: it
    # gets nothing, alone or beside the page API, which gets the command with
    # an empty argument object; a rejection stays quiet.
    e.js("""window.__calls = [];
            Object.defineProperty(window, '__KESTROVA_IPC__', { configurable: true, value: {
              invoke: function (cmd, args) { window.__calls.push(['ipc', cmd, args]);
                                               return Promise.resolve(null); } } });""")
    open_menu(e, 100, 400)
    click_item(e, "Toggle DevTools")
    wait(e, "return document.querySelectorAll('.kestrova-ctx').length === 0;", "the menu to close")
    e.js("return new Promise(function (r) { setTimeout(r, 50); });")
    equal(e.js("return window.__calls;"), [], "calls with only a page-defined __KESTROVA_IPC__")
    e.js("""window.__KESTROVA__ = { invoke: function (cmd, args) {
              window.__calls.push(['api', cmd, args]); return Promise.reject('no'); } };""")
    open_menu(e, 100, 400)
    click_item(e, "Toggle DevTools")
    wait(e, "return window.__calls.length === 1;", "the page API call")
    e.js("return new Promise(function (r) { setTimeout(r, 50); });")
    equal(e.js("return window.__calls;"), [["api", "toggle_devtools", {}]], "bridge calls")
    no_page_errors(e)


SPY_CLIPBOARD = """
  window.__commands = []; window.__reads = 0;
  var exec = document.execCommand.bind(document);
  document.execCommand = function (name) {
    var result = exec.apply(null, arguments);
    window.__commands.push([name, result]);
    return result;
  };
  var read = navigator.clipboard && navigator.clipboard.readText.bind(navigator.clipboard);
  window.__readsDone = 0;
  if (read) navigator.clipboard.readText = function () {
    window.__reads++;
    return read().then(function (t) { window.__readsDone++; return t; });
  };
"""


def case_paste_not_editable(e, home):
    e.open(LOCALHOST)
    e.allow_clipboard_reads(True)
    e.js(SPY_CLIPBOARD)
    for focus in ("#button", "#text"):
        x, y = center(e, focus)
        e.click(x, y)
        open_menu(e, x, y)
        click_item(e, "Paste")
        wait(e, "return document.querySelectorAll('.kestrova-ctx').length === 0;", "the menu to close")
        e.js("return new Promise(function (r) { setTimeout(r, 100); });")
        equal(e.js("return [window.__reads, window.__commands];"), [0, []],
              f"clipboard reads and commands with the focus on {focus}")
    no_page_errors(e)


def case_paste_refused(e, home):
    e.open(LOCALHOST)
    e.allow_clipboard_reads(False)
    # Text from another program, which the engine does not hand out unasked.
    e.put_desktop_clipboard("from elsewhere")
    asked = e.clipboard_requests()
    e.js(SPY_CLIPBOARD)
    x, y = center(e, "#field")
    e.click(x, y)
    open_menu(e, x, y)
    click_item(e, "Paste")
    wait(e, "return window.__commands.length > 0;", "the fallback command")
    commands = e.js("return window.__commands;")
    equal([c[0] for c in commands], ["paste"], "commands after a refused read")
    equal(e.js("return document.querySelector('#field').value;"), "first field", "field after a refused paste")
    if asked is not None:
        equal(e.clipboard_requests(), asked + 1, "clipboard read requests answered")
    no_page_errors(e)


def case_copy_paste(e, home):
    # Copy, Paste and Select All on real fields, with the engine's clipboard
    # and a clipboard read the embedder allows.
    e.open(LOCALHOST)
    e.allow_clipboard_reads(True)
    e.js("var f = document.querySelector('#field'); f.focus(); f.setSelectionRange(0, 5);")
    # On the selected word, as a person would: elsewhere in the field the
    # right button moves the caret.
    x, y = e.js("""var r = document.querySelector('#field').getBoundingClientRect();
                   return [Math.round(r.left + 12), Math.round(r.top + r.height / 2)];""")
    open_menu(e, x, y)
    equal(e.js("var f = document.querySelector('#field'); return [f.selectionStart, f.selectionEnd];"),
          [0, 5], "selection in the field after the right-click")
    click_item(e, "Copy")
    e.js("document.querySelector('#area').focus();")
    x, y = center(e, "#area")
    open_menu(e, x, y)
    click_item(e, "Paste")
    # Where the caret lands is the engine's affair; the text must arrive once.
    value = wait(e, """var v = document.querySelector('#area').value;
                      return v.indexOf('first') >= 0 && v;""", "the pasted text in the second field")
    equal(value.replace("first", "", 1), "second field", "second field after Paste")
    e.js("var r = document.querySelector('#rich'); r.focus();")
    x, y = center(e, "#rich")
    open_menu(e, x, y)
    click_item(e, "Paste")
    wait(e, "return document.querySelector('#rich').textContent.indexOf('first') >= 0;",
         "the pasted text in the content-editable element")
    # Text another program put on the desktop's clipboard, where the engine
    # runs on one.
    if e.put_desktop_clipboard("from elsewhere"):
        e.js("var f = document.querySelector('#field'); f.focus(); f.setSelectionRange(0, 0);")
        x, y = e.js("""var r = document.querySelector('#field').getBoundingClientRect();
                       return [Math.round(r.left + 3), Math.round(r.top + r.height / 2)];""")
        open_menu(e, x, y)
        click_item(e, "Paste")
        wait(e, "return document.querySelector('#field').value === 'from elsewherefirst field';",
             "the desktop clipboard's text in the first field")
    no_page_errors(e)


def case_paste_by_the_program(e, home):
    # Where the program's world takes the request (a listener stands in for
    # it here), Paste is the program's: no clipboard read, no command, one
    # request per Paste into an editable focus.
    e.open(LOCALHOST)
    e.allow_clipboard_reads(True)
    e.js(SPY_CLIPBOARD + """
      window.__asked = [];
      document.addEventListener('__kestrova_paste', function (ev) {
        window.__asked.push([ev.cancelable, ev.detail, document.activeElement.id]);
        ev.preventDefault();
      });""")
    for focus in ("#button", "#field", "#rich"):
        x, y = center(e, focus)
        e.click(x, y)
        open_menu(e, x, y)
        click_item(e, "Paste")
        wait(e, "return document.querySelectorAll('.kestrova-ctx').length === 0;", "the menu to close")
    e.js("return new Promise(function (r) { setTimeout(r, 100); });")
    equal(e.js("return window.__asked;"), [[True, None, "field"], [True, None, "rich"]],
          "paste requests (cancelable, detail, focus)")
    equal(e.js("return [window.__reads, window.__commands];"), [0, []], "clipboard reads and commands")
    equal(e.js("return [document.querySelector('#field').value, document.querySelector('#rich').textContent];"),
          ["first field", "rich"], "fields after the program's Paste (the stand-in pastes nothing)")
    no_page_errors(e)


def case_paste_empty_read(e, home):
    # Without the program, a clipboard whose owner offers UTF8_STRING alone
    # reads as empty in WebKitGTK: Paste must leave the selection alone
    # rather than replace it with nothing.
    e.open(LOCALHOST)
    e.allow_clipboard_reads(True)
    if not e.put_desktop_clipboard("from a terminal", utf8_string_only=True):
        return
    e.js(SPY_CLIPBOARD)
    e.js("var f = document.querySelector('#field'); f.focus(); f.setSelectionRange(0, 5);")
    x, y = e.js("""var r = document.querySelector('#field').getBoundingClientRect();
                   return [Math.round(r.left + 12), Math.round(r.top + r.height / 2)];""")
    open_menu(e, x, y)
    click_item(e, "Paste")
    wait(e, "return window.__readsDone === 1;", "the clipboard read")
    e.js("return new Promise(function (r) { setTimeout(r, 50); });")
    equal(e.js("return window.__commands;"), [], "commands after an empty read")
    equal(e.js("var f = document.querySelector('#field'); return [f.value, f.selectionStart, f.selectionEnd];"),
          ["first field", 0, 5], "field and selection after an empty read")
    no_page_errors(e)


CASES = [
    ("second evaluation is a no-op", case_guard),
    ("computed style values", case_style),
    ("item list by page host", case_items),
    ("right-click on link, image, selection, fields", case_targets),
    ("placement 8 px inside the viewport", case_placement),
    ("second right-click moves the one menu", case_second_right_click),
    ("every closing rule", case_closing),
    ("an item closes the menu before its action", case_item_closes_before_action),
    ("throwing actions leave no menu and no error", case_throwing_actions),
    ("Toggle DevTools without and with a bridge, never a page's IPC object", case_toggle_devtools),
    ("Paste with a non-editable focus", case_paste_not_editable),
    ("Paste falls back when the read is refused", case_paste_refused),
    ("Copy, Paste into fields", case_copy_paste),
    ("Paste is the program's where it takes the request", case_paste_by_the_program),
    ("Paste leaves the selection alone on an empty read", case_paste_empty_read),
]


def run(engine, home, rounds=1, only=None):
    failures = 0
    for round_ in range(rounds):
        for name, case in CASES:
            if only and only not in name:
                continue
            start = time.monotonic()
            try:
                case(engine, home)
                print(f"PASS [{engine.name}] {name} ({time.monotonic() - start:.2f}s)", flush=True)
            except Exception as exc:  # each case reports on its own
                failures += 1
                print(f"FAIL [{engine.name}] {name}: {type(exc).__name__}: {exc}", flush=True)
    return failures
