// The test page of the viewer bridge. The bridge calls the functions of
// window.WQMessageListener; every call is recorded in window.__calls as
// {name, args, at}. plenarPost(obj) posts to the "Plenar" handler as a page
// on a phone would. With ?frame=URL the page also shows that URL in an
// iframe, which framePost(obj) asks to post the same way.
(function () {
  'use strict';
  window.__calls = [];
  var waiters = [];

  function record(name, args) {
    var call = { name: name, args: args, at: performance.now() };
    window.__calls.push(call);
    var still = [];
    waiters.forEach(function (w) {
      if (w.name === name) w.resolve(call); else still.push(w);
    });
    waiters = still;
  }

  // Any function name the bridge asks for exists and is recorded.
  window.WQMessageListener = new Proxy({}, {
    get: function (target, name) {
      if (typeof name !== 'string' || name === 'then') return undefined;
      return function () { record(name, Array.prototype.slice.call(arguments)); };
    }
  });

  window.plenarPost = function (obj) {
    var handlers = window.webkit && window.webkit.messageHandlers;
    if (!handlers || !handlers.Plenar) return false;
    handlers.Plenar.postMessage(obj);
    return true;
  };

  // The calls named `name`, as [args...] lists.
  window.callsNamed = function (name) {
    return window.__calls.filter(function (c) { return c.name === name; })
        .map(function (c) { return c.args; });
  };

  // Posts `obj` and resolves with the milliseconds until the listener's
  // next `name` call (page post -> bridge -> page listener).
  window.timedPost = function (obj, name) {
    return new Promise(function (resolve) {
      var start = performance.now();
      waiters.push({ name: name, resolve: function (call) { resolve(call.at - start); } });
      window.plenarPost(obj);
    });
  };

  // The embedded frame.
  window.__frameLoaded = false;
  window.__frameResults = [];
  var frameUrl = new URLSearchParams(location.search).get('frame');
  var frame = null;
  if (frameUrl) {
    frame = document.createElement('iframe');
    frame.src = frameUrl;
    frame.onload = function () { window.__frameLoaded = true; };
    document.getElementById('frame-slot').appendChild(frame);
  }
  window.addEventListener('message', function (event) {
    if (frame && event.source === frame.contentWindow) window.__frameResults.push(event.data);
  });
  window.framePost = function (obj) {
    if (!frame || !window.__frameLoaded) return false;
    frame.contentWindow.postMessage(obj, '*');
    return true;
  };
})();
