import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './components/App';
import { adoptPageNonce } from './lib/nonce';
import './index.css';

// Before anything renders: the style elements that libraries inject must carry
// the page's nonce, or the policy refuses them.
adoptPageNonce();

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
