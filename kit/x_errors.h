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
//    it) are ours;
//  - on a connection the host uses too (a GTK host's, which GDK then shares),
//    errors are ours only when they name a resource of ours (one of our own
//    connections', a window we claimed or one inside it, or what our toolkit
//    made on those while an OwnMakings or OwnRequests was held on its
//    thread), or come of requests our thread sent, or resources it made,
//    while an OwnRequests was held: another thread of the host's may use
//    the same connection meanwhile, and its errors stay its own, as do those
//    about what the host itself made on our windows;
//  - every other error goes to the host's handler as it came, in every
//    phase, also between the loss of an embedded window and our letting go.
// Errors of ours reach no handler but our toolkits' own error traps (GDK
// puts its handler in front for the length of each trap), and those about
// an embedded window the host's window took along reach no handler at all.
// The handler takes one lock of its own, reads only what was recorded here,
// and calls no toolkit: it runs on whichever thread reads a connection.
//
// A handler in front is not enough: a host, or any library in the process,
// may put its own in front of ours after the editor opened, and GDK's, in
// front for the length of a trap, ends the process on an error outside it.
// So on every connection we know of, Xlib's conversion of each error, which
// runs before any handler and whichever is in front, sorts it first; its
// conversion of DestroyNotify records a loss as the event is read, before
// the errors that follow it in the stream; what our toolkit makes inside our
// windows is read from the requests as Xlib writes them; and which thread
// sent each request and took each id is known from Xlib's lock and id
// allocator of that connection.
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

/// A handler one of our toolkits puts in front for a moment to hear the
/// errors of its own requests (an error trap of its own): errors of ours
/// still reach it while it is there.
void addToolkitTrap (void (*handler)());

/// Before the library may go: puts the host's handler back if ours is in
/// front and no connection of ours is open any more (JUCE closes its own
/// with its last instance; GTK keeps its own for the process's life, and the
/// library, which stays mapped, keeps answering for it).
void stepAside();

/// Requests this thread sends on a connection while this is held are ours (a
/// teardown of our widgets may send some on windows that are gone), and so
/// are the resources it makes on it meanwhile, whatever request names them
/// later (our toolkit may make one there, let it go, and send a request about
/// it from a later pass of the loop). Other threads' requests and resources
/// stay theirs.
class OwnRequests
{
public:
    /// Whom the errors of the requests sent in the scope may reach: our
    /// toolkits' own error traps, or no handler at all (in a teardown,
    /// where nothing of ours waits for them).
    enum class Heard { byOurToolkits, byNoOne };

    explicit OwnRequests (Connection*, Heard = Heard::byOurToolkits);
    ~OwnRequests();

    OwnRequests (const OwnRequests&) = delete;
    OwnRequests& operator= (const OwnRequests&) = delete;

private:
    Connection* connection;
    unsigned long long claim;
};

/// Held while our toolkit works on our windows on this thread outside any
/// call of ours (GTK painting the editor from the host's loop): the pixmaps,
/// graphics contexts and pictures this thread makes on our windows meanwhile
/// are ours. On a connection the host shares with us, those the host makes
/// on them at other times stay the host's, with their errors. Nests.
class OwnMakings
{
public:
    explicit OwnMakings (Connection*);
    ~OwnMakings();

    OwnMakings (const OwnMakings&) = delete;
    OwnMakings& operator= (const OwnMakings&) = delete;

private:
    Connection* connection;
};

/// One of our windows, embedded in a window of the host's, on a connection
/// the host may share with us. Errors naming it, a window claimed with
/// addWindow, or what our toolkit made inside those (windows, and pixmaps,
/// shared-memory ones among them, graphics contexts and RENDER's pictures
/// made in an OwnMakings or OwnRequests, or on a connection only our code
/// uses), are ours, and once the host's window took it along (lostAt)
/// they reach no handler at all. On a connection only our code uses, so do
/// errors that say a resource is gone, about requests sent from the loss
/// until letGo. Destroyed, the claim is kept a while longer, as errors
/// arrive late.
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
