'use strict';
// The login page: posts the password, then opens the panel or says why not.
const form = document.getElementById('login-form');
const errorBox = document.getElementById('error');

function showError(message) {
  errorBox.textContent = message;
  errorBox.hidden = false;
}

form.addEventListener('submit', async (event) => {
  event.preventDefault();
  errorBox.hidden = true;
  try {
    const response = await fetch('/api/login', {
      method: 'POST',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
      body: 'password=' + encodeURIComponent(document.getElementById('password').value),
    });
    const reply = await response.json();
    if (reply.ok) {
      location.href = '/panel';
    } else {
      showError(reply.error || 'Login failed');
    }
  } catch (e) {
    showError('Login failed');
  }
});
