// Stand-ins for the installer's native globals, for tests of the installer
// page in the real engine. Calls reach the test through its native "Probe"
// (Probe.record); PAGE_TEST, served before this file, sets the answers.
(function (g) {
  'use strict';
  var config = g.PAGE_TEST || {};
  var listeners = {};
  var current = config.language || 'English';
  var online = config.online !== false;

  function log() { Probe.record(Array.prototype.join.call(arguments, ' ')); }

  function emitter(name) {
    return {
      on: function (event, fn) {
        var key = name + ':' + event;
        (listeners[key] = listeners[key] || []).push(fn);
        return key;
      }
    };
  }

  function fire(name, event, args) {
    var l = listeners[name + ':' + event] || [];
    for (var i = 0; i < l.length; i++) l[i].apply(null, args);
  }

  // A property whose assignments are recorded.
  function recorded(object, name, property, value) {
    Object.defineProperty(object, property, {
      get: function () { return value; },
      set: function (v) {
        log(name + '.' + property, '=', v);
        value = v;
      }
    });
  }

  g.Localizer = emitter('Localizer');
  g.Localizer.GetLanguages = function () { return config.languages; };
  g.Localizer.GetCurrentLanguage = function () { return current; };
  g.Localizer.SetCurrentLanguage = function (language) {
    log('SetCurrentLanguage', language);
    if (!config.languages || config.languages.indexOf(language) < 0 || (config.refuse || []).indexOf(language) >= 0)
      throw new Error('no language');
    if (language === current) return;
    current = language;
    fire('Localizer', 'language-changed', [language]);
  };
  // noLocale: as the native object answers when it has no catalogues to
  // translate with.
  g.Localizer.Localize = function (text, context) {
    if (config.noLocale) throw new Error('no std locale');
    return '[' + current + (context ? '/' + context : '') + '] ' + text;
  };

  // The page's clock, set by the test.
  var clock = 1000000;
  Date.now = function () { return clock; };

  g.Application = emitter('Application');
  g.Application.SetLanguage = function (language) { log('SetLanguage', language); };
  g.Application.IsInternetConnectionAvailable = function () { return online; };
  g.Application.isSkipUninstallPage = function () { return !!config.skipUninstallPage; };
  g.Application.Minimized = !!config.minimized;

  g.Redirector = emitter('Redirector');
  g.Redirector.RedirectTo = function (name, params, tracking) {
    log('RedirectTo', name, tracking.button, tracking.pageName);
  };

  g.ScenarioDetector = emitter('ScenarioDetector');
  g.ScenarioDetector.Start = function () { log('ScenarioDetector.Start'); };
  recorded(g.ScenarioDetector, 'ScenarioDetector', 'Scenario', 'Unknown');

  g.ScenarioExecutor = emitter('ScenarioExecutor');
  g.ScenarioExecutor.Start = function () { log('ScenarioExecutor.Start'); };
  g.ScenarioExecutor.Interrupt = function () { log('ScenarioExecutor.Interrupt'); };
  recorded(g.ScenarioExecutor, 'ScenarioExecutor', 'InstallDir', config.installDir || 'C:\\Program Files');
  recorded(g.ScenarioExecutor, 'ScenarioExecutor', 'CreateDesktopShortcut', true);
  recorded(g.ScenarioExecutor, 'ScenarioExecutor', 'LaunchDesktop', false);
  recorded(g.ScenarioExecutor, 'ScenarioExecutor', 'StartScan', false);

  g.Statistics = {
    trackClick: function (name, page, select) { log('trackClick', name, page, select === undefined ? '-' : select); }
  };

  // What the test asks of the page; the answer is text.
  Probe.keep(function (command, a, b, c) {
    var el = typeof a === 'string' && a.charAt(0) === '#' ? document.querySelector(a) : null;
    switch (command) {
      case 'page':
        var pages = document.querySelectorAll('.page');
        for (var i = 0; i < pages.length; i++) if (pages[i].style.display === 'block') return pages[i].id;
        return '';
      case 'text': return el.textContent;
      case 'value': return el.value;
      case 'disabled': return String(el.disabled);
      case 'click': el.click(); return '';
      case 'check': el.checked = b === 'true'; return '';
      case 'type': el.value = b; return '';
      case 'fire': fire(a, b, JSON.parse(c || '[]')); return '';
      case 'online': online = a === 'true'; fire('Application', 'connectivity-changed', []); return '';
      case 'switch': g.Localizer.SetCurrentLanguage(a); return '';
      case 'clock': clock += +a; return '';
      // The element's box in the window: "left top width height".
      case 'rect':
        var r = el.getBoundingClientRect();
        return [r.left, r.top, r.width, r.height].join(' ');
      // Every match's box, "left top width height" each, joined by ";".
      case 'rects':
        var all = document.querySelectorAll(a), boxes = [];
        for (var k = 0; k < all.length; k++) {
          var box = all[k].getBoundingClientRect();
          boxes.push([box.left, box.top, box.width, box.height].join(' '));
        }
        return boxes.join(';');
      case 'shot': return String(__dom.screenshot(a));
      default: throw new Error('unknown command ' + command);
    }
  });
})(this);
