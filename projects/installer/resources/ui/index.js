// The installer's page. ES5 only: the engine's script is ES5.
// Native globals: Application, Localizer, Redirector, ScenarioDetector,
// ScenarioExecutor, Statistics; tr and translateElements come from common.js.
(function () {
  'use strict';

  var SCENARIO = { Install: 1, Uninstall: 2, Update: 3, InstallerUpdate: 4, Repair: 6 };
  var current = '';
  var pageBeforeOffline = '';
  var detectionStarted = false;
  var defaultFolder = '';

  function $(id) { return document.getElementById(id); }

  // Texts set from script are kept as functions, so that a language change
  // translates them again instead of putting back the page's first words.
  var scriptTexts = {};
  function setText(id, text) {
    scriptTexts[id] = text;
    $(id).textContent = text();
  }

  function translatePage() {
    translateElements();
    for (var id in scriptTexts) if (scriptTexts.hasOwnProperty(id)) $(id).textContent = scriptTexts[id]();
    fillConsent();
  }

  // A sentence with links is translated whole; its links are marked
  // {name}text{/name}, and the page makes each marked part a link.
  function linkedSentence(element, sentence, links) {
    element.innerHTML = '';
    var marked = /\{(\w+)\}([^{]*)\{\/\1\}/g;
    var at = 0;
    var match;
    var add = function (tag, text) {
      if (!text) return null;
      var part = document.createElement(tag);
      part.textContent = text;
      element.appendChild(part);
      return part;
    };
    while ((match = marked.exec(sentence)) !== null) {
      add('span', sentence.substring(at, match.index));
      var anchor = add('a', match[2]);
      if (anchor && links[match[1]]) {
        anchor.setAttribute('id', match[1]);
        anchor.setAttribute('href', '#');
        anchor.onclick = links[match[1]];
      }
      at = match.index + match[0].length;
    }
    add('span', sentence.substring(at));
  }

  function fillConsent() {
    linkedSentence($('consent'),
                   tr('By installing you accept the {licence}licence agreement{/licence} and the {privacy}privacy policy{/privacy}.'),
                   { licence: function () { link('eula', 'Licence'); }, privacy: function () { link('privacy', 'Privacy'); } });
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

  // The time a step has left, from its pace since it began: shown once the
  // pace is known (a few seconds in), in minutes, so that no plural forms
  // are needed.
  var pace = null;
  function timeLeft(step, fraction) {
    var now = Date.now();
    if (!pace || pace.step !== step || fraction < pace.fraction) pace = { step: step, fraction: fraction, at: now };
    var gained = fraction - pace.fraction, seconds = (now - pace.at) / 1000;
    if (seconds < 3 || gained <= 0 || fraction >= 1) return nothing;
    var left = (1 - fraction) * seconds / gained;
    if (left < 60) return function () { return tr('Less than a minute left'); };
    var minutes = String(Math.ceil(left / 60));
    return function () { return tr('About {minutes} min left').replace('{minutes}', minutes); };
  }

  // step: the step's text (a function); key: which step it is.
  function setProgress(fraction, step, key) {
    var percent = Math.max(0, Math.min(100, Math.round(fraction * 100)));
    $('fill').style.width = percent + '%';
    $('percent').textContent = percent + '%';
    setText('progress-step', step);
    setText('time-left', timeLeft(key, fraction));
  }

  // The progress page's title names the job the executor runs.
  function jobTitle(scenario) {
    switch (scenario) {
      case 'Update': return function () { return tr('Updating Tessaly Quorra'); };
      case 'InstallerUpdate': return function () { return tr('Updating the installer'); };
      case 'Repair': return function () { return tr('Repairing Tessaly Quorra'); };
      case 'Uninstall': return function () { return tr('Removing Tessaly Quorra'); };
      default: return function () { return tr('Installing Tessaly Quorra'); };
    }
  }

  function nothing() { return ''; }
  var job = 'Install';
  function startExecutor(scenario) {
    job = scenario || job;
    pace = null;
    setText('progress-title', jobTitle(job));
    setProgress(0, nothing, '');
    $('cancel').disabled = false;
    show('progress');
    ScenarioExecutor.Start();
  }

  function done(title) {
    setText('done-title', title);
    show('done');
  }

  // The error page: what failed, translated, what to do about it, and the
  // kernel's own words as a detail for support.
  var NAMES = ['Unknown', 'Install', 'Uninstall', 'Update', 'InstallerUpdate', 'Modify', 'Repair'];
  function failed(what, detail) {
    setText('error-title', function () {
      switch (what) {
        case 'Install': return tr('Tessaly Quorra could not be installed');
        case 'Update': return tr('Tessaly Quorra could not be updated');
        case 'InstallerUpdate': return tr('The installer could not update itself');
        case 'Repair': return tr('Tessaly Quorra could not be repaired');
        case 'Uninstall': return tr('Tessaly Quorra could not be removed');
        default: return tr('The installer could not find out what to do.');
      }
    });
    var hasDetail = detail !== undefined && detail !== null && String(detail) !== '';
    $('error-text').textContent = hasDetail ? String(detail) : '';
    $('error-detail-label').style.display = hasDetail ? '' : 'none';
    show('error');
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
        if (Application.isSkipUninstallPage()) startExecutor('Uninstall'); else show('uninstall');
        break;
      case 'Update':
      case 'InstallerUpdate':
      case 'Repair':
        startExecutor(scenario);
        break;
      case 'LatestVersion':
        show('latest');
        break;
      case 'UnsupportedSystem':
        show('unsupported');
        break;
      default:
        failed('Unknown');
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
      setText('finish-title', function () {
        return tr(scenario === SCENARIO.Update ? 'Update complete' : 'Installation complete');
      });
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
  ScenarioDetector.on('error', function (text) { failed('Unknown', text); });
  ScenarioDetector.on('interrupted', close);

  ScenarioExecutor.on('progress-changed', function (p) {
    var of = p.components_count > 1 ? ' (' + (p.component_index + 1) + '/' + p.components_count + ')' : '';
    setProgress(p.position, function () {
      var step = '';
      if (p.current_component_type === 'Application') {
        step = tr(p.downloading ? 'Downloading Tessaly Quorra' : job === 'Uninstall' ? 'Removing Tessaly Quorra' :
          job === 'Repair' ? 'Repairing Tessaly Quorra' : job === 'Update' ? 'Updating Tessaly Quorra' : 'Installing Tessaly Quorra');
      } else if (p.current_component_type === 'Installer') step = tr(p.downloading ? 'Downloading the installer' : 'Updating the installer');
      return step && step + of;
    }, p.current_component_type + p.component_index + p.downloading);
  });
  // The executor names the job it runs.
  ScenarioExecutor.on('started', function (scenario) {
    if (!NAMES[scenario] || NAMES[scenario] === 'Unknown') return;
    job = NAMES[scenario];
    setText('progress-title', jobTitle(job));
  });
  ScenarioExecutor.on('finished', onFinished);
  ScenarioExecutor.on('interrupted', function () { done(function () { return tr('The installation was cancelled'); }); });
  ScenarioExecutor.on('error', function (scenario, text) {
    failed(NAMES[scenario] || job, text);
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
    startExecutor('Install');
  };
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
    startExecutor('Repair');
  };
  $('remove').onclick = function () {
    click('Remove');
    ScenarioDetector.Scenario = 'Uninstall';
    job = 'Uninstall';
    if (Application.isSkipUninstallPage()) startExecutor('Uninstall'); else show('uninstall');
  };
  $('remove-confirm').onclick = function () {
    click('RemoveConfirm');
    startExecutor('Uninstall');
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
  // Before anything was changed, cancelling is closing.
  var cancellers = document.querySelectorAll('button.cancel');
  for (var j = 0; j < cancellers.length; j++) {
    cancellers[j].onclick = function () {
      click('Cancel');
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
