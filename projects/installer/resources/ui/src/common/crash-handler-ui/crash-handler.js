// The crash reporter's page. ES5 only. Native globals: Localizer,
// Application, Redirector, CrashHandler; translateElements comes from
// common.js.
(function () {
  'use strict';

  function $(id) { return document.getElementById(id); }

  function show(page) {
    var pages = document.querySelectorAll('.page');
    for (var i = 0; i < pages.length; i++) pages[i].style.display = pages[i].id === page ? 'block' : 'none';
  }

  // The upload reports from its own thread; the engine runs these on the
  // window thread.
  CrashHandler.on('started', function () { show('sending'); });
  CrashHandler.on('finished', function () { show('sent'); });
  CrashHandler.on('failed', function () { show('failed'); });
  Localizer.on('language-changed', translateElements);

  $('send').onclick = function () {
    $('send').disabled = true;
    CrashHandler.SendReport($('email').value, $('description').value);
  };
  var closers = document.querySelectorAll('button.close');
  for (var i = 0; i < closers.length; i++) closers[i].onclick = function () { view.close(); };

  translateElements();
  show('form');
})();
