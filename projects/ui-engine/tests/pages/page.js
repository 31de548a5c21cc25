// ES5 only: the engine runs ES5.
var clicks = 0;
document.getElementById('go').addEventListener('click', function () {
  clicks += 1;
  var status = document.getElementById('status');
  status.textContent = 'Installing ' + clicks;
  status.classList.add('done');
  document.getElementById('fill').style.width = '80%';
});
document.getElementById('agree').addEventListener('change', function () {
  document.getElementById('status').textContent = 'Agreed ' + document.getElementById('agree').checked;
});
