(function () {
  // The main window's right-click menu. The program evaluates this once, at
  // setup, in the page's own world; a reload or navigation brings back the web
  // view's own menu. It relies on nothing the hosted page defines and reaches
  // the program only through the shell's page API and the paste request
  // event. The build replaces the home address below; everything else is
  // used as written.
  'use strict';
  if (window.__KESTROVA_CTXMENU__) return;
  window.__KESTROVA_CTXMENU__ = true;

  var HOME = '@KESTROVA_HOME_ADDRESS@';
  // The host under which the shell serves the program's local content.
  var LOCAL_CONTENT_HOST = 'local';
  var menu = null;

  var style = document.createElement('style');
  style.textContent = [
    '.kestrova-ctx {',
    '  position: fixed;',
    '  z-index: 2147483647;',
    '  min-width: 200px;',
    '  background: #1f2024;',
    '  color: #f0f0f2;',
    '  border: 1px solid rgba(255,255,255,.12);',
    '  border-radius: 8px;',
    '  padding: 4px;',
    '  font: 13px/1.4 -apple-system, BlinkMacSystemFont, "Segoe UI", system-ui, sans-serif;',
    '  box-shadow: 0 8px 24px rgba(0,0,0,.4);',
    // WebKitGTK knows the property only under its prefixed name.
    '  -webkit-user-select: none;',
    '  user-select: none;',
    '}',
    '.kestrova-ctx .item {',
    '  padding: 6px 10px;',
    '  border-radius: 5px;',
    '  cursor: pointer;',
    '}',
    '.kestrova-ctx .item:hover {',
    '  background: #2b2c33;',
    '}',
    '.kestrova-ctx .item.dev-only {',
    '  color: #b0b0b8;',
    '}',
    '.kestrova-ctx .sep {',
    '  height: 1px;',
    '  background: rgba(255,255,255,.08);',
    '  margin: 3px 4px;',
    '}'
  ].join('\n');
  document.documentElement.appendChild(style);

  function close() {
    if (menu) {
      menu.remove();
      menu = null;
    }
  }

  // The shell's page API, which the shell defines in the page's own world:
  // the page can replace it as it can anything there, and then only its own
  // menu loses the call. What a call may do is checked natively, by the
  // calling document's origin. The shell has no metadata object, so only the
  // page's host marks a developer context.
  function invokeBridge(cmd, args) {
    var payload = args || {};
    try {
      var api = window.__KESTROVA__;
      if (api && api.invoke) {
        return api.invoke(cmd, payload);
      }
    } catch (err) {
      // Falls through to the rejection below.
    }
    return Promise.reject(new Error('The Kestrova bridge is not available in this page'));
  }

  async function doPaste() {
    var el = document.activeElement;
    var editable = !!el && (el.tagName === 'TEXTAREA' || el.tagName === 'INPUT' || el.isContentEditable);
    if (!editable) return;
    // The program pastes as the paste shortcut does, which reads every kind
    // of clipboard owner; it takes the request by cancelling the event. It
    // answers the page the window is meant to show, right after a click in it.
    var ask = new CustomEvent('__kestrova_paste', { cancelable: true });
    document.dispatchEvent(ask);
    if (ask.defaultPrevented) return;
    // An engine without the program: its own clipboard API.
    try {
      var text = await navigator.clipboard.readText();
      // Inserting nothing would delete the selection.
      if (text) document.execCommand('insertText', false, text);
    } catch (err) {
      try {
        document.execCommand('paste');
      } catch (err2) {
        // Nothing more to try.
      }
    }
  }

  function itemsForContext() {
    var host = location.hostname;
    var developer = host === 'localhost' || host === LOCAL_CONTENT_HOST;
    var items = [
      { label: 'Reload', fn: function () { location.reload(); } },
      {
        label: 'Toggle DevTools',
        devOnly: true,
        fn: function () { invokeBridge('toggle_devtools').catch(function () {}); }
      },
      { sep: true },
      { label: 'Copy', fn: function () { try { document.execCommand('copy'); } catch (err) {} } },
      { label: 'Paste', fn: function () { doPaste(); } },
      {
        label: 'Select All',
        fn: function () { try { document.execCommand('selectAll'); } catch (err) {} }
      },
      { sep: true },
      { label: 'Back to ' + HOME.slice('https://'.length), fn: function () { location.href = HOME; } }
    ];
    return items.filter(function (item) { return developer || !item.devOnly; });
  }

  document.addEventListener('click', close, true);
  document.addEventListener('scroll', close, true);
  window.addEventListener('blur', close);
  window.addEventListener('resize', close);

  document.addEventListener('contextmenu', function (e) {
    e.preventDefault();
    close();
    var m = document.createElement('div');
    m.className = 'kestrova-ctx';
    menu = m;
    // Pressing an item must leave the focus and the selection where they are,
    // so that Copy, Paste and Select All act on what was right-clicked.
    m.addEventListener('mousedown', function (ev) { ev.preventDefault(); });
    itemsForContext().forEach(function (record) {
      var el = document.createElement('div');
      if (record.sep) {
        el.className = 'sep';
      } else {
        el.className = record.devOnly ? 'item dev-only' : 'item';
        el.textContent = record.label;
        el.addEventListener('click', function (ev) {
          ev.stopPropagation();
          close();
          try {
            record.fn();
          } catch (err) {
            // An action's failure stays in the page.
          }
        });
      }
      m.appendChild(el);
    });
    document.body.appendChild(m);
    var rect = m.getBoundingClientRect();
    m.style.left = Math.min(e.clientX, window.innerWidth - rect.width - 8) + 'px';
    m.style.top = Math.min(e.clientY, window.innerHeight - rect.height - 8) + 'px';
  });
})();
