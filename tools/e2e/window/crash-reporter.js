// The crash reporter after a crash: a report with an e-mail and a description
// is sent, the page thanks the user.
onPage('form', function () {
  eachLanguage('form', function () {
    document.getElementById('email').value = 'window-run@example.com';
    document.getElementById('description').value = 'clicked through the window run';
    test.click('#send');
    onPage('sent', function () {
      eachLanguage('sent', function () {
        test.report('end');
        test.click('#sent button.close');
      });
    }, 120000);
  });
});
