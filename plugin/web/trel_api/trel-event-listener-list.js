// Named event dispatch: any number of listener functions per event type, called
// synchronously in the order they were added.

export class EventListenerList
{
    constructor()
    {
        // A Map, not a plain object: event types come from the patch, and a type
        // such as "constructor" or "__proto__" must not meet an inherited member.
        this.listenersPerType = new Map();
    }

    /** Appends a listener for the type; a listener added twice is called twice. */
    addEventListener (type, listener)
    {
        if (type == null || listener == null)
            return;

        const list = this.listenersPerType.get (type);

        if (list)
            list.push (listener);
        else
            this.listenersPerType.set (type, [listener]);
    }

    /** Removes the first occurrence of the listener for the type, if there is one. */
    removeEventListener (type, listener)
    {
        if (type == null || listener == null)
            return;

        const list = this.listenersPerType.get (type);

        if (! list)
            return;

        const index = list.indexOf (listener);

        if (index >= 0)
        {
            list.splice (index, 1);

            if (list.length === 0)
                this.listenersPerType.delete (type);
        }
    }

    /** Adds a listener that removes itself before it is called with the first event. */
    addSingleUseListener (type, listener)
    {
        if (type == null || listener == null)
            return;

        const callOnce = (event) =>
        {
            this.removeEventListener (type, callOnce);
            listener (event);
        };

        this.addEventListener (type, callOnce);
    }

    /** Calls every listener of the type with the event. The listeners present when
        the dispatch starts all get the event, whatever they add or remove meanwhile. */
    dispatchEvent (type, event)
    {
        const list = this.listenersPerType.get (type);

        if (list)
            for (const listener of [...list])
                listener (event);
    }

    getNumListenersForType (type)
    {
        return this.listenersPerType.get (type)?.length ?? 0;
    }
}
