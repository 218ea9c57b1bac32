/* The four files in /tmp through which a client asks the service zukrond to
 * bring its engine down or up. They do not go over the RPC socket because a
 * bring-down tears that socket down.
 *
 * A client creates an empty trigger file and waits until the matching count
 * file holds a different number; the service looks for trigger files once a
 * second, serves the request, writes the new count and removes the trigger.
 * The count files hold the number of requests served since the service's
 * supervision started, in decimal followed by a newline; they exist only
 * while the service runs.
 *
 * Anyone may write /tmp, so neither side trusts a file there that another
 * user could have made: the service serves a trigger only when it is a
 * regular file with one name, owned by root or by the service's own user,
 * and the client reads a count only from a file of root's or of its own
 * user, takes a trigger's name back from anyone else, and makes no request
 * the service would not serve.
 *
 * Shared by the service and the client library, so both always agree. */
#ifndef ZUKRON_SERVICE_FILES_H
#define ZUKRON_SERVICE_FILES_H

#define ZUKRON_BRING_DOWN_TRIGGER_FILE "/tmp/zuTemporaManagerBringDownDaemon"
#define ZUKRON_BRING_UP_TRIGGER_FILE "/tmp/zuTemporaManagerBringUpDaemon"
#define ZUKRON_BRING_DOWN_COUNT_FILE "/tmp/zukron.bringDownCount"
#define ZUKRON_BRING_UP_COUNT_FILE "/tmp/zukron.bringUpCount"

#endif /* ZUKRON_SERVICE_FILES_H */
