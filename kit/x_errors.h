#pragma once

// The process's X error handler belongs to the host. A plug-in cannot keep
// it as it is, though: GTK's start-up installs GDK's handler in its place (one
// that drops errors of displays GDK does not know and ends the process on
// the others), and a host that destroys its window before the editor leaves
// our toolkits sending requests on windows that are gone, whose errors would
// reach the host's handler (a strict one ends the process on them).
//
// So one handler of ours stands in front of the host's, and everything about
// it lives here. It sorts each error by what made it:
//  - errors on a connection only our code uses (JUCE's; GDK's when we opened
//    it) are ours, and end nowhere: no toolkit of ours needs them once GDK's
//    own error traps are done (GDK puts its handler in front for the length
//    of a trap and ours back after it);
//  - on a connection the host uses too (a GTK host's, which GDK then shares),
//    errors are ours only when they name a resource of one of our own
//    connections or a window we claimed, come from requests we sent while an
//    OwnRequests was held, or say a resource is gone and come from requests
//    sent after our embedded window went with the host's, until we let go of
//    it;
//  - every other error goes to the host's handler as it came.
// The handler takes one lock of its own, reads only what was recorded here,
// and calls no toolkit: it runs on whichever thread reads a connection.
//
// A handler in front is not enough for what our embedded windows cause once
// the host's window took them along: GDK puts its own handler in front of
// ours for the length of each of its error traps, and that one ends the
// process on an error outside the trap. So on a connection an embedded
// window lives on, Xlib's conversion of each error, which runs before any
// handler, drops those errors; and its conversion of DestroyNotify records
// the loss as the event is read, before the errors that follow it in the
// stream, rather than when a toolkit gets round to handling the event.
//
// The host's handler is the one found in place when ours goes in front,
// except one that a toolkit of ours installed while it started.

struct _XDisplay;

namespace kit::xerrors
{

using Connection = _XDisplay;

/// Held while one of our toolkits starts and may install a handler of its
/// own: the handler in place before is the host's, and ours goes in front of
/// it again when the scope ends. Nests.
class ToolkitStart
{
public:
    ToolkitStart();
    ~ToolkitStart();

    ToolkitStart (const ToolkitStart&) = delete;
    ToolkitStart& operator= (const ToolkitStart&) = delete;
};

/// Puts our handler in front again, if the host installed another since;
/// that one is the host's from now on.
void takeFront();

/// A connection only our code uses, until Xlib closes it.
void addOwnConnection (Connection*);

/// Before the library may go: puts the host's handler back if ours is in
/// front and no connection of ours is open any more (JUCE closes its own
/// with its last instance; GTK keeps its own for the process's life, and the
/// library, which stays mapped, keeps answering for it).
void stepAside();

/// Requests sent on a connection while this is held are ours (a teardown of
/// our widgets may send some on windows that are gone), and so are the
/// resources made on it meanwhile, whatever request names them later (our
/// toolkit may make one there, let it go, and send a request about it from a
/// later pass of the loop).
class OwnRequests
{
public:
    explicit OwnRequests (Connection*);
    ~OwnRequests();

    OwnRequests (const OwnRequests&) = delete;
    OwnRequests& operator= (const OwnRequests&) = delete;

private:
    Connection* connection;
    unsigned long long claim;
    unsigned long firstId = 0;
};

/// One of our windows, embedded in a window of the host's, on a connection
/// the host may share with us. Errors naming it, or a window claimed with
/// addWindow, are ours. Once the host's window took it along (lostAt), so are
/// errors that say a resource is gone, about requests sent after that until
/// letGo: what the toolkit still drew there, on windows and with pixmaps and
/// pictures made for them. Destroyed, the claim is kept a while longer, as
/// errors arrive late.
class EmbeddedWindow
{
public:
    EmbeddedWindow (Connection*, unsigned long window);
    ~EmbeddedWindow();

    EmbeddedWindow (const EmbeddedWindow&) = delete;
    EmbeddedWindow& operator= (const EmbeddedWindow&) = delete;

    void addWindow (unsigned long window);

    /// The server destroyed it (or a window inside it) when it processed
    /// this request, the serial of the DestroyNotify.
    void lostAt (unsigned long serial);

    /// Nothing of ours uses it any more.
    void letGo();

private:
    Connection* connection;
    unsigned long long claim;
};

} // namespace kit::xerrors
