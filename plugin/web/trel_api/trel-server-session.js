// Page script library: trel-server-session.js. Placeholder until the library is written.

export {};
