// The latest version is installed already: the page says so, Close ends the run.
onPage('latest', function () {
  eachLanguage('latest', function () {
    test.report('end');
    test.click('#latest button.close');
  });
});
