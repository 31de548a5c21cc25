// The latest version is installed already: Close ends the run at once.
onPage('latest', function () {
  test.report('end');
  test.click('#latest button.close');
});
