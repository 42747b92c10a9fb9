// Page script library: trel-patch-connection.js. Placeholder until the library is written.

export {};
