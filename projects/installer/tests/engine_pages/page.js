// ES5 only. Talks to the native test object "Test" the shell publishes.
var reported = [];
function report(text) {
  reported.push(text);
  Test.Report(String(text));
}

var id = Test.on('done', function (text) {
  document.getElementById('status').textContent = text;
  report('done:' + text);
});
report('id-length:' + id.length);
report('bad-event:' + JSON.stringify(Test.on('nope', function () {})));
try {
  Test.Fail('native failure');
  report('no-throw');
} catch (e) {
  report('caught:' + e.message);
}
report('echo:' + Test.Echo(42));
report('missing:' + Test.Types(7));
report('ready');
