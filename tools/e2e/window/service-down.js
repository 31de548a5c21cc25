// The update service does not answer: the error page with its text.
onPage('error', function () {
  test.report('error ' + document.getElementById('error-text').textContent);
  eachLanguage('error', function () {
    test.report('end');
    test.click('#error button.close');
  });
});
