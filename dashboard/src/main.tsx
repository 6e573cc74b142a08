import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import './i18n';
import 'uplot/dist/uPlot.min.css';
import './styles.css';
import { App } from './App';

performance.mark('app-start');
createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
