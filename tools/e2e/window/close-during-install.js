// The window is closed while the install downloads: the close cancels it and
// the window goes once the install has ended.
onPage('welcome', function () {
  test.click('#install');
  onPage('progress', function () {
    test.report('end');
    test.close();
  });
});
