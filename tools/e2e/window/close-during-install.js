// The window is closed while the install downloads (its progress page is
// photographed meanwhile): the close cancels it and the window goes once the
// install has ended.
onPage('welcome', function () {
  test.click('#install');
  onPage('progress', function () {
    test.report('title ' + document.getElementById('progress-title').textContent);
    eachLanguage('progress', function () {
      test.report('end');
      test.close();
    });
  });
});
