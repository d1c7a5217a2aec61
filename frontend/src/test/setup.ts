import '@testing-library/jest-dom/vitest';
import { cleanup } from '@testing-library/react';
import { afterEach } from 'vitest';
import '../effectTiming';
import { clearMessagesForTests } from '../ui/messageBox';

afterEach(() => {
  if (typeof window === 'undefined') return; // a file that runs in plain node
  cleanup();
  clearMessagesForTests();
  delete window.norvessa;
  document.documentElement.removeAttribute('data-theme');
});
