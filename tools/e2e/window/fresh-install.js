// A fresh install clicked through: welcome, install, progress, finish.
onPage('welcome', function () {
  eachLanguage('welcome', function () {
    test.click('#install');
    onPage('progress', function () {
      // The progress page once it shows some progress (it is left in seconds).
      test.when(function () {
        return visiblePage() !== 'progress' || document.getElementById('percent').textContent !== '0%';
      }, function () {
        if (visiblePage() === 'progress') shot('progress-en');
        onPage('finish', function () {
          eachLanguage('finish', function () {
            test.report('end');
            test.click('#finish-button');
          });
        }, 150000);
      }, 150000, 'progress');
    });
  });
});
