// Stands in for the web interface until it is built: shows the product name.
const root = document.getElementById('root');
const main = document.createElement('main');
const title = document.createElement('h1');
title.textContent = 'Quillmere';
const status = document.createElement('p');
status.id = 'status';
status.textContent = 'Privacy-first offline document intelligence';
main.append(title, status);
root.append(main);
