// A newer installer is offered once. The first copy downloads it, hides its
// window, starts it and ends; the new copy (this same script runs in its page
// too) finds the latest version installed and says so.
onPage('latest', function () {
  shot('latest-en');
  test.report('end');
  test.click('#latest button.close');
}, 200000);
