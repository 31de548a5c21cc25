test.report('status=' + document.getElementById('status').textContent);
test.report('heading=' + document.querySelector('#heading').textContent);
test.report('name=' + document.getElementById('name').value);
test.report('logo=' + document.getElementById('logo').getBoundingClientRect().width);
setTimeout(function () {
  test.report('shot=' + test.screenshot('ui-render-channel.bmp'));
  test.report('before');
  setTimeout(function () {
    test.click('#go');
    test.report('status=' + document.getElementById('status').textContent);
    test.report('class=' + document.getElementById('status').className);
    test.report('fill=' + document.getElementById('fill').style.width);
    setTimeout(function () {
      test.report('after');
      // After the second screenshot: the check box is a native control.
      setTimeout(function () {
        test.click('#agree');
        test.report('agree=' + document.getElementById('agree').checked + ' ' +
                    document.getElementById('status').textContent);
      }, 1500);
    }, 600);
  }, 600);
}, 300);
