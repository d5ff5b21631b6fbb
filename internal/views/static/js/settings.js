/* quarn — client-side preferences.
 *
 * Preferences live only in this browser, as one JSON object in local
 * storage under "quarn_prefs": { theme, engines, safeSearch, format }.
 * A page that includes this script may offer:
 *   - a settings panel (#settings-popover with a .settings-popover-body,
 *     opened by #settings-trigger or #settings-trigger-mobile), and
 *   - a hidden field #engines-input that receives the chosen engines,
 *     comma-separated, so a search form sends them along;
 *   - a preferences page with a section navigation (#preferences-nav).
 * Nothing here talks to the server.
 */
(function () {
  "use strict";

  var STORAGE_KEY = "quarn_prefs";
  var ALL_ENGINES = [
    "wikipedia", "arxiv", "crossref", "braveapi", "qwant",
    "duckduckgo", "github", "reddit", "bing"
  ];
  var DEFAULT_PREFS = Object.freeze({
    theme: "system",
    engines: Object.freeze(ALL_ENGINES.slice()),
    safeSearch: "moderate",
    format: "html"
  });

  var THEMES = [
    { value: "light", sign: "\u2600", label: "Light" },
    { value: "dark", sign: "\u263D", label: "Dark" },
    { value: "system", sign: "\u2318", label: "System" }
  ];
  var SAFE_SEARCH_OPTIONS = [
    { value: "off", label: "Off" },
    { value: "moderate", label: "Moderate" },
    { value: "strict", label: "Strict" }
  ];
  var FORMAT_OPTIONS = [
    { value: "html", label: "Web page" },
    { value: "json", label: "JSON" },
    { value: "csv", label: "CSV" },
    { value: "rss", label: "RSS" }
  ];

  // A fresh, mutable copy of the defaults.
  function defaultPrefs() {
    return {
      theme: DEFAULT_PREFS.theme,
      engines: DEFAULT_PREFS.engines.slice(),
      safeSearch: DEFAULT_PREFS.safeSearch,
      format: DEFAULT_PREFS.format
    };
  }

  function readStorage(key) {
    try {
      return window.localStorage.getItem(key);
    } catch (e) {
      return null; // storage switched off or unavailable
    }
  }

  function writeStorage(key, value) {
    try {
      window.localStorage.setItem(key, value);
    } catch (e) {
      /* full or unavailable: the choice lasts for this page only */
    }
  }

  // The stored preferences, each member missing or of the wrong kind taking
  // its default; unreadable text gives the defaults.
  function loadPrefs() {
    var prefs = defaultPrefs();
    var raw = readStorage(STORAGE_KEY);
    if (raw === null) return prefs;
    var stored;
    try {
      stored = JSON.parse(raw);
    } catch (e) {
      return prefs;
    }
    if (!stored || typeof stored !== "object" || Array.isArray(stored)) return prefs;
    ["theme", "safeSearch", "format"].forEach(function (key) {
      if (typeof stored[key] === "string") prefs[key] = stored[key];
    });
    if (Array.isArray(stored.engines)) {
      prefs.engines = stored.engines.filter(function (name) {
        return typeof name === "string";
      });
    }
    return prefs;
  }

  function savePrefs(prefs) {
    writeStorage(STORAGE_KEY, JSON.stringify(prefs));
  }

  // "system" drops the attribute, so the sheet's default (light) tokens apply.
  function applyTheme(theme) {
    var root = document.documentElement;
    if (theme === "system") {
      root.removeAttribute("data-theme");
    } else {
      root.setAttribute("data-theme", theme);
    }
  }

  function syncEngineInput(prefs) {
    var input = document.getElementById("engines-input");
    if (input) input.value = prefs.engines.join(",");
  }

  function escapeHTML(text) {
    return String(text)
      .replace(/&/g, "&amp;")
      .replace(/</g, "&lt;")
      .replace(/>/g, "&gt;")
      .replace(/"/g, "&quot;");
  }

  function optionsHTML(options, current) {
    return options.map(function (o) {
      return '<option value="' + escapeHTML(o.value) + '"' + (o.value === current ? " selected" : "") + ">" +
        escapeHTML(o.label) + "</option>";
    }).join("");
  }

  // ---- The settings panel ---------------------------------------------

  var FOCUSABLE = 'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), ' +
    'textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

  function createPanel(prefs) {
    var panel = document.getElementById("settings-popover");
    if (!panel) return null;
    var triggers = ["settings-trigger", "settings-trigger-mobile"]
      .map(function (id) { return document.getElementById(id); })
      .filter(Boolean);
    var lastTrigger = triggers[0] || null;

    function isOpen() {
      return panel.getAttribute("data-open") === "true";
    }

    function focusables() {
      return Array.prototype.filter.call(panel.querySelectorAll(FOCUSABLE), function (el) {
        return el.offsetParent !== null || el === document.activeElement;
      });
    }

    function setOpen(open) {
      panel.setAttribute("data-open", open ? "true" : "false");
      triggers.forEach(function (t) {
        t.setAttribute("aria-expanded", open ? "true" : "false");
      });
    }

    function open(trigger) {
      if (trigger) lastTrigger = trigger;
      setOpen(true);
      var first = focusables()[0];
      if (first) first.focus();
    }

    function close() {
      if (!isOpen()) return;
      setOpen(false);
      if (lastTrigger) lastTrigger.focus();
    }

    function render() {
      var body = panel.querySelector(".settings-popover-body");
      if (!body) return;
      var themeButtons = THEMES.map(function (t) {
        return '<button type="button" class="theme-btn' + (t.value === prefs.theme ? " active" : "") +
          '" data-theme-choice="' + t.value + '" aria-pressed="' + (t.value === prefs.theme) + '">' +
          '<span aria-hidden="true">' + t.sign + "</span> " + t.label + "</button>";
      }).join("");
      var engines = ALL_ENGINES.map(function (name) {
        var on = prefs.engines.indexOf(name) !== -1;
        return '<label class="engine-toggle"><input type="checkbox" name="engine" value="' + escapeHTML(name) + '"' +
          (on ? " checked" : "") + "><span>" + escapeHTML(name) + "</span></label>";
      }).join("");
      body.innerHTML =
        '<section class="pref-section"><h3 class="pref-section-title">Appearance</h3>' +
        '<div class="theme-buttons">' + themeButtons + "</div></section>" +
        '<section class="pref-section"><h3 class="pref-section-title">Engines</h3>' +
        '<div class="engine-grid">' + engines + "</div>" +
        '<p class="pref-desc">Engine changes apply to your next search.</p></section>' +
        '<section class="pref-section"><h3 class="pref-section-title">Search Defaults</h3>' +
        '<div class="pref-row"><label class="pref-label" for="pref-safesearch">Safe search</label>' +
        '<select id="pref-safesearch">' + optionsHTML(SAFE_SEARCH_OPTIONS, prefs.safeSearch) + "</select></div>" +
        '<div class="pref-row"><label class="pref-label" for="pref-format">Default format</label>' +
        '<select id="pref-format">' + optionsHTML(FORMAT_OPTIONS, prefs.format) + "</select></div></section>";
    }

    panel.addEventListener("click", function (event) {
      var target = event.target;
      if (target.closest(".settings-popover-close")) {
        close();
        return;
      }
      var themeBtn = target.closest(".theme-btn");
      if (themeBtn && panel.contains(themeBtn)) {
        prefs.theme = themeBtn.getAttribute("data-theme-choice");
        savePrefs(prefs);
        applyTheme(prefs.theme);
        syncEngineInput(prefs);
        render();
        var again = panel.querySelector('[data-theme-choice="' + prefs.theme + '"]');
        if (again) again.focus();
      }
    });

    panel.addEventListener("change", function (event) {
      var target = event.target;
      if (target.matches('input[type="checkbox"][name="engine"]')) {
        var ticked = Array.prototype.filter.call(
          panel.querySelectorAll('input[type="checkbox"][name="engine"]'),
          function (box) { return box.checked; }
        ).map(function (box) { return box.value; });
        if (ticked.length === 0) {
          // A search needs at least one engine: undo the last untick.
          var value = target.value;
          render();
          var box = panel.querySelector('input[type="checkbox"][name="engine"][value="' + value + '"]');
          if (box) box.focus();
          return;
        }
        prefs.engines = ticked;
        savePrefs(prefs);
        syncEngineInput(prefs);
      } else if (target.id === "pref-safesearch") {
        prefs.safeSearch = target.value;
        savePrefs(prefs);
      } else if (target.id === "pref-format") {
        prefs.format = target.value;
        savePrefs(prefs);
      }
    });

    triggers.forEach(function (trigger) {
      trigger.setAttribute("aria-haspopup", "dialog");
      trigger.setAttribute("aria-expanded", "false");
      trigger.addEventListener("click", function (event) {
        event.preventDefault();
        if (isOpen()) {
          lastTrigger = trigger;
          close();
        } else {
          open(trigger);
        }
      });
    });

    document.addEventListener("keydown", function (event) {
      if (!isOpen()) return;
      if (event.key === "Escape") {
        event.preventDefault();
        close();
        return;
      }
      if (event.key !== "Tab") return;
      var items = focusables();
      if (items.length === 0) {
        event.preventDefault();
        return;
      }
      var first = items[0];
      var last = items[items.length - 1];
      var active = document.activeElement;
      if (event.shiftKey && (active === first || !panel.contains(active))) {
        event.preventDefault();
        last.focus();
      } else if (!event.shiftKey && (active === last || !panel.contains(active))) {
        event.preventDefault();
        first.focus();
      }
    });

    document.addEventListener("click", function (event) {
      if (!isOpen()) return;
      var target = event.target;
      // A control the panel just redrew is no longer in the document, but
      // the click was still inside the panel.
      if (!target.isConnected || panel.contains(target)) return;
      for (var i = 0; i < triggers.length; i++) {
        if (triggers[i].contains(target)) return;
      }
      close();
    });

    if (!panel.hasAttribute("data-open")) panel.setAttribute("data-open", "false");
    return { render: render, open: open, close: close, isOpen: isOpen };
  }

  var panelControl = null;

  function renderPanel() {
    if (panelControl) panelControl.render();
  }

  function initSettings() {
    var prefs = loadPrefs();
    applyTheme(prefs.theme);
    syncEngineInput(prefs);
    panelControl = createPanel(prefs);
    renderPanel();
  }

  // ---- The preferences page with a section navigation ----------------

  function initPreferencesPage() {
    var nav = document.getElementById("preferences-nav");
    if (!nav) return;
    var items = Array.prototype.slice.call(nav.querySelectorAll(".preferences-nav-item"));

    function showSection(name) {
      items.forEach(function (item) {
        var section = item.getAttribute("data-section");
        var el = document.getElementById("section-" + section);
        var on = section === name;
        if (el) el.hidden = !on;
        item.classList.toggle("active", on);
        if (on) {
          item.setAttribute("aria-current", "page");
        } else {
          item.removeAttribute("aria-current");
        }
      });
    }

    items.forEach(function (item) {
      item.addEventListener("click", function (event) {
        event.preventDefault();
        showSection(item.getAttribute("data-section"));
      });
    });
    showSection("search");

    var prefs = loadPrefs();
    var controls = [
      { id: "pref-theme", key: "theme", fallback: "system" },
      { id: "pref-safesearch", key: "safeSearch", fallback: "moderate" },
      { id: "pref-format", key: "format", fallback: "html" }
    ];
    controls.forEach(function (c) {
      var el = document.getElementById(c.id);
      if (!el) return;
      el.value = prefs[c.key] || c.fallback;
      el.addEventListener("change", function () {
        prefs[c.key] = el.value;
        savePrefs(prefs);
        if (c.key === "theme") applyTheme(el.value);
      });
    });
  }

  function whenReady(fn) {
    if (document.readyState === "loading") {
      document.addEventListener("DOMContentLoaded", fn);
    } else {
      fn();
    }
  }

  whenReady(initSettings);
  whenReady(initPreferencesPage);

  // For pages and tests that want to read or change the preferences.
  window.quarnSettings = {
    STORAGE_KEY: STORAGE_KEY,
    ALL_ENGINES: ALL_ENGINES.slice(),
    DEFAULT_PREFS: DEFAULT_PREFS,
    loadPrefs: loadPrefs,
    savePrefs: savePrefs,
    applyTheme: applyTheme,
    syncEngineInput: syncEngineInput,
    renderPanel: renderPanel
  };
})();
