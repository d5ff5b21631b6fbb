// Suggestions while typing, for every search box of a page (a form with
// role "search" and a text input named q). The box becomes a combobox with
// a list box of suggestions from "/autocompleter": asked after a short
// pause, one request at a time (a newer one cancels the older), chosen with
// the arrow keys and Enter or a click, closed with Escape. Without this
// script the form is an ordinary search form.
(function () {
  "use strict";

  var PAUSE_MS = 200;
  var MAX_SHOWN = 8;
  var counter = 0;

  function attach(form, input) {
    var id = "ac-" + (++counter);
    var list = document.createElement("ul");
    list.id = id + "-list";
    list.className = "ac-list";
    list.setAttribute("role", "listbox");
    list.setAttribute("aria-label", "Suggestions");
    list.hidden = true;
    var status = document.createElement("div");
    status.className = "ac-status";
    status.setAttribute("role", "status");
    status.setAttribute("aria-live", "polite");
    form.appendChild(list);
    form.appendChild(status);

    input.setAttribute("role", "combobox");
    input.setAttribute("aria-autocomplete", "list");
    input.setAttribute("aria-expanded", "false");
    input.setAttribute("aria-controls", list.id);
    input.setAttribute("autocomplete", "off");

    var items = [];
    var active = -1;
    var timer = null;
    var pending = null;  // the request in flight
    var typed = input.value;

    function close() {
      list.hidden = true;
      active = -1;
      input.setAttribute("aria-expanded", "false");
      input.removeAttribute("aria-activedescendant");
    }

    function highlight(index) {
      active = index;
      var options = list.children;
      for (var i = 0; i < options.length; i++) {
        var on = i === index;
        options[i].setAttribute("aria-selected", on ? "true" : "false");
        options[i].classList.toggle("active", on);
      }
      if (index >= 0) {
        input.setAttribute("aria-activedescendant", options[index].id);
        input.value = items[index];
      } else {
        input.removeAttribute("aria-activedescendant");
        input.value = typed;
      }
    }

    function choose(index) {
      input.value = items[index];
      close();
      if (typeof form.requestSubmit === "function") form.requestSubmit();
      else form.submit();
    }

    function show(suggestions) {
      items = suggestions.slice(0, MAX_SHOWN);
      list.textContent = "";
      active = -1;
      items.forEach(function (text, i) {
        var li = document.createElement("li");
        li.id = id + "-opt-" + i;
        li.className = "ac-option";
        li.setAttribute("role", "option");
        li.setAttribute("aria-selected", "false");
        li.textContent = text;
        // mousedown, not click: the box keeps its focus until the choice.
        li.addEventListener("mousedown", function (ev) {
          ev.preventDefault();
          choose(i);
        });
        list.appendChild(li);
      });
      if (items.length === 0) {
        close();
        status.textContent = "";
        return;
      }
      list.hidden = false;
      input.setAttribute("aria-expanded", "true");
      input.removeAttribute("aria-activedescendant");
      status.textContent = items.length === 1 ? "1 suggestion" : items.length + " suggestions";
    }

    function ask(query) {
      if (pending) pending.abort();
      var controller = typeof AbortController === "function" ? new AbortController() : null;
      pending = controller;
      fetch("/autocompleter?q=" + encodeURIComponent(query), {
        headers: { Accept: "application/json" },
        signal: controller ? controller.signal : undefined,
        credentials: "same-origin",
      })
        .then(function (resp) { return resp.ok ? resp.json() : []; })
        .then(function (data) {
          if (pending === controller) pending = null;
          // An answer for text no longer in the box is stale.
          if (query !== input.value.trim() || document.activeElement !== input) return;
          show(Array.isArray(data) ? data.filter(function (s) { return typeof s === "string"; }) : []);
        })
        .catch(function () {
          if (pending === controller) pending = null;
        });
    }

    input.addEventListener("input", function () {
      typed = input.value;
      clearTimeout(timer);
      var query = input.value.trim();
      if (query === "") {
        if (pending) pending.abort();
        pending = null;
        close();
        return;
      }
      timer = setTimeout(function () { ask(query); }, PAUSE_MS);
    });

    input.addEventListener("keydown", function (ev) {
      var open = !list.hidden && items.length > 0;
      if (ev.key === "ArrowDown" || ev.key === "ArrowUp") {
        if (!open) {
          if (items.length > 0 && input.value === typed) {
            list.hidden = false;
            input.setAttribute("aria-expanded", "true");
          }
          return;
        }
        ev.preventDefault();
        var next = ev.key === "ArrowDown" ? active + 1 : active - 1;
        if (next >= items.length) next = -1;
        if (next < -1) next = items.length - 1;
        highlight(next);
      } else if (ev.key === "Enter") {
        if (open && active >= 0) {
          ev.preventDefault();
          choose(active);
        } else {
          close();
        }
      } else if (ev.key === "Escape") {
        if (open) {
          ev.preventDefault();
          input.value = typed;
          close();
        }
      }
    });

    input.addEventListener("blur", function () {
      clearTimeout(timer);
      close();
    });
  }

  function init() {
    var forms = document.querySelectorAll('form[role="search"]');
    for (var i = 0; i < forms.length; i++) {
      var input = forms[i].querySelector('input[name="q"]');
      if (input) attach(forms[i], input);
    }
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", init);
  else init();
})();
