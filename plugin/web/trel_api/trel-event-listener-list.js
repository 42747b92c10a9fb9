// Page script library: trel-event-listener-list.js. Placeholder until the library is written.

export {};
