// The page's entry module: says where the page came from and whether it runs inside the
// desktop shell.
const status = document.getElementById('status');
const address = document.getElementById('address');

address.textContent = window.location.href;
status.textContent = 'The front end is loaded from the program.';
document.documentElement.dataset.loaded = 'true';
