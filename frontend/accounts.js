'use strict';

// Shared page functions; the account administration comes with the users page.

function setDisabled(element, wish) {
  applyDisabled(element, Boolean(wish));
}

async function loadSession() {
  showSession(await api('/api/session'));
}
