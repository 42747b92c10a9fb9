// Page script library: trel-parameter-controls.js. Placeholder until the library is written.

export {};
