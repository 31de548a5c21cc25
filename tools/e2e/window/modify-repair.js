// The installer started from the system's programs list (--modify): repair.
onPage('modify', function () {
  bothLanguages('modify', function () {
    test.click('#repair');
    onPage('done', function () {
      bothLanguages('done', function () {
        test.report('end');
        test.click('#done button.close');
      });
    }, 150000);
  });
});
