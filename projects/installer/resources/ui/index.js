// The installer's page. ES5 only: the engine's script is ES5.
// Native globals: Application, Localizer, Redirector, ScenarioDetector,
// ScenarioExecutor, Statistics.
(function () {
  'use strict';

  var SCENARIO = { Install: 1, Uninstall: 2, Update: 3, InstallerUpdate: 4, Repair: 6 };
  var current = '';
  var pageBeforeOffline = '';
  var detectionStarted = false;
  var defaultFolder = '';

  function $(id) { return document.getElementById(id); }
  function tr(text, context) { return Localizer.Localize(text, context || ''); }

  // Every element with data-text shows its translation.
  function translatePage() {
    var items = document.querySelectorAll('[data-text]');
    for (var i = 0; i < items.length; i++) {
      var el = items[i];
      el.textContent = tr(el.getAttribute('data-text'), el.getAttribute('data-context'));
    }
    if (doneTitle) $('done-title').textContent = doneTitle();
  }

  // Each language is offered by its own name, the way its speakers look for it.
  var LANGUAGE_NAMES = {
    English: 'English', French: 'Français', German: 'Deutsch', Spanish: 'Español', Italian: 'Italiano',
    Portuguese: 'Português', Danish: 'Dansk', Dutch: 'Nederlands', Swedish: 'Svenska', Polish: 'Polski',
    Brazilian: 'Português (Brasil)', Finnish: 'Suomi', Norwegian: 'Norsk', Japanese: '日本語', Korean: '한국어'
  };

  // The selector offers the languages the catalogues have, in their order.
  function fillLanguages() {
    var select = $('language');
    var languages;
    try {
      languages = Localizer.GetLanguages();
    } catch (e) {
      languages = undefined;
    }
    select.innerHTML = '';
    for (var i = 0; languages && i < languages.length; i++) {
      var option = document.createElement('option');
      option.value = languages[i];
      option.textContent = LANGUAGE_NAMES[languages[i]] || languages[i];
      select.appendChild(option);
    }
    // Nothing to choose from: no selector.
    $('language-box').style.display = languages && languages.length > 1 ? '' : 'none';
    select.value = Localizer.GetCurrentLanguage();
  }

  function show(page) {
    var pages = document.querySelectorAll('.page');
    for (var i = 0; i < pages.length; i++) pages[i].style.display = pages[i].id === page ? 'block' : 'none';
    current = page;
  }

  function click(button) { Statistics.trackClick(button, current, undefined); }

  // The Redirector reports the click with the link it opens.
  function link(name, button) {
    Redirector.RedirectTo(name, {}, { button: button, pageName: current, value: '' });
  }

  function close() { view.close(); }

  function setProgress(fraction, text) {
    var percent = Math.max(0, Math.min(100, Math.round(fraction * 100)));
    $('fill').style.width = percent + '%';
    $('percent').textContent = percent + '%';
    if (text !== undefined) $('progress-step').textContent = text;
  }

  function startExecutor() {
    setProgress(0, '');
    $('cancel').disabled = false;
    show('progress');
    ScenarioExecutor.Start();
  }

  // The title is kept as a function so that a language change re-translates it.
  var doneTitle = null;
  function done(title) {
    doneTitle = title;
    $('done-title').textContent = title();
    show('done');
  }

  // The default folder's last two names are the maker's and the product's.
  function productFolders() {
    var cut = defaultFolder;
    for (var n = 0; n < 2; n++) cut = cut.substring(0, Math.max(cut.lastIndexOf('\\'), 0));
    return defaultFolder.substring(cut.length);
  }

  function withoutProductFolders(folder) {
    var tail = productFolders();
    folder = folder.replace(/[\\\/]+$/, '');
    if (tail && folder.length > tail.length &&
        folder.substring(folder.length - tail.length).toLowerCase() === tail.toLowerCase()) {
      return folder.substring(0, folder.length - tail.length);
    }
    return folder;
  }

  function startDetection() {
    if (detectionStarted) return;
    detectionStarted = true;
    show('detecting');
    ScenarioDetector.Start();
  }

  function onDetected(scenario) {
    switch (scenario) {
      case 'Install':
        defaultFolder = ScenarioExecutor.InstallDir;
        $('folder').value = defaultFolder;
        show('welcome');
        break;
      case 'Modify':
        show('modify');
        break;
      case 'Uninstall':
        if (Application.isSkipUninstallPage()) startExecutor(); else show('uninstall');
        break;
      case 'Update':
      case 'InstallerUpdate':
      case 'Repair':
        $('progress-title').textContent = tr('Updating Tessaly Quorra');
        startExecutor();
        break;
      case 'LatestVersion':
        show('latest');
        break;
      case 'UnsupportedSystem':
        show('unsupported');
        break;
      default:
        $('error-text').textContent = tr('The installer could not find out what to do.');
        show('error');
    }
  }

  function onFinished(scenario) {
    // The new installer has started (this window is hidden since): this run
    // ends the way a finished run does.
    if (scenario === SCENARIO.InstallerUpdate) {
      close();
      return;
    }
    if (scenario === SCENARIO.Install || scenario === SCENARIO.Update) {
      $('launch').checked = true;
      $('scan').checked = true;
      $('scan').disabled = false;
      show('finish');
    } else if (scenario === SCENARIO.Uninstall) {
      done(function () { return tr('Tessaly Quorra was removed'); });
    } else if (scenario === SCENARIO.Repair) {
      done(function () { return tr('Repair complete'); });
    } else {
      done(function () { return tr('Done'); });
    }
  }

  function checkConnection() {
    if (Application.IsInternetConnectionAvailable()) {
      if (current === 'offline') show(pageBeforeOffline || 'detecting');
      startDetection();
    } else if (current !== 'offline') {
      pageBeforeOffline = current;
      show('offline');
    }
  }

  // Kernel events arrive on the window thread (the engine posts them there).
  ScenarioDetector.on('finished', onDetected);
  ScenarioDetector.on('error', function (text) {
    $('error-text').textContent = text;
    show('error');
  });
  ScenarioDetector.on('interrupted', close);

  ScenarioExecutor.on('progress-changed', function (p) {
    var step = '';
    if (p.current_component_type === 'Application') step = tr(p.downloading ? 'Downloading Tessaly Quorra' : 'Installing Tessaly Quorra');
    else if (p.current_component_type === 'Installer') step = tr(p.downloading ? 'Downloading the installer' : 'Updating the installer');
    if (p.components_count > 1) step += ' (' + (p.component_index + 1) + '/' + p.components_count + ')';
    setProgress(p.position, step);
  });
  ScenarioExecutor.on('finished', onFinished);
  ScenarioExecutor.on('interrupted', function () { done(function () { return tr('The installation was cancelled'); }); });
  ScenarioExecutor.on('error', function (scenario, text) {
    $('error-text').textContent = text;
    show('error');
    // A self-update whose new installer failed to start has hidden the window.
    view.show();
  });
  ScenarioExecutor.on('another-installation-in-progress', function () { show('busy'); });
  ScenarioExecutor.on('hide-window-request', function () { view.hide(); });

  Application.on('connectivity-changed', checkConnection);
  Localizer.on('language-changed', function (language) {
    Application.SetLanguage(language);
    $('language').value = language;
    translatePage();
  });

  $('install').onclick = function () {
    click('Install');
    var folder = $('folder').value;
    // The executor appends the maker's and the product's folders to what it
    // is given, so an untouched default is not given again, and a folder
    // typed with those two at its end loses them first.
    if (folder && folder !== defaultFolder) ScenarioExecutor.InstallDir = withoutProductFolders(folder);
    ScenarioExecutor.CreateDesktopShortcut = $('shortcut').checked;
    startExecutor();
  };
  $('licence').onclick = function () { link('eula', 'Licence'); };
  $('privacy').onclick = function () { link('privacy', 'Privacy'); };
  $('feedback').onclick = function () { link('uninstall', 'Feedback'); };
  $('cancel').onclick = function () {
    click('Cancel');
    // One request is enough; the executor stops at its next step.
    $('cancel').disabled = true;
    ScenarioExecutor.Interrupt();
  };
  // The scan runs in the started application: without a start, no scan.
  $('launch').onchange = function () { $('scan').disabled = !$('launch').checked; };
  $('finish-button').onclick = function () {
    click('Finish');
    ScenarioExecutor.LaunchDesktop = $('launch').checked;
    ScenarioExecutor.StartScan = $('launch').checked && $('scan').checked;
    close();
  };
  $('repair').onclick = function () {
    click('Repair');
    ScenarioDetector.Scenario = 'Repair';
    startExecutor();
  };
  $('remove').onclick = function () {
    click('Remove');
    ScenarioDetector.Scenario = 'Uninstall';
    if (Application.isSkipUninstallPage()) startExecutor(); else show('uninstall');
  };
  $('remove-confirm').onclick = function () {
    click('RemoveConfirm');
    startExecutor();
  };
  $('remove-back').onclick = function () {
    click('Cancel');
    close();
  };
  $('retry').onclick = function () {
    click('Retry');
    startExecutor();
  };
  var closers = document.querySelectorAll('button.close');
  for (var i = 0; i < closers.length; i++) {
    closers[i].onclick = function () {
      click('Close');
      close();
    };
  }
  fillLanguages();
  $('language').onchange = function () {
    var language = $('language').value;
    Statistics.trackClick('Language', current, language);
    try {
      Localizer.SetCurrentLanguage(language);
    } catch (e) {
      $('language').value = Localizer.GetCurrentLanguage();
    }
  };

  translatePage();
  Application.SetLanguage(Localizer.GetCurrentLanguage());
  if (Application.Minimized) view.minimize();
  else view.show();
  if (Application.IsInternetConnectionAvailable()) startDetection();
  else {
    pageBeforeOffline = 'detecting';
    show('offline');
  }
})();
