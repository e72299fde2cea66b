'''Desktop portal stand-in for the file chooser and OpenURI clients (dbusmock template).

Written from the portal's documented interface: OpenFile and SaveFile return the request
object path /org/freedesktop/portal/desktop/request/SENDER/TOKEN (SENDER: the caller's
unique name without ":" and with "." as "_", TOKEN: its handle_token option) and later
emit org.freedesktop.portal.Request.Response (u response, a{sv} results) on that path.

Parameters:
  uris      the chosen file URIs (default none)
  response  0 chosen, 1 cancelled, 2 other (default 0)
  version   the FileChooser version property (default 4)
  mode      "after"  Response once the method has returned (what portals do)
            "before" Response sent before the method returns
            "spoof"  another connection first sends a forged Response on the same path
            "silent" no Response; the request object only takes Close, which is logged
                     on the portal object as "Request.Close"
  refuse    OpenURI fails with this D-Bus error name (default: it accepts every link)
'''

import os

import dbus
import dbus.bus
import dbus.exceptions
import dbus.lowlevel
import dbus.service
from gi.repository import GLib

BUS_NAME = 'org.freedesktop.portal.Desktop'
MAIN_OBJ = '/org/freedesktop/portal/desktop'
MAIN_IFACE = 'org.freedesktop.portal.FileChooser'
SYSTEM_BUS = False

REQUEST_IFACE = 'org.freedesktop.portal.Request'
OPENURI_IFACE = 'org.freedesktop.portal.OpenURI'


def load(mock, parameters):
    mock.portal = {
        'uris': list(parameters.get('uris', [])),
        'response': int(parameters.get('response', 0)),
        'mode': str(parameters.get('mode', 'after')),
        'refuse': str(parameters.get('refuse', '')),
    }
    mock.AddProperties(MAIN_IFACE, {'version': dbus.UInt32(int(parameters.get('version', 4)))})
    mock.AddProperties(OPENURI_IFACE, {'version': dbus.UInt32(4)})


def request_path(sender, options):
    token = str(options.get('handle_token', 'untokened'))
    return f'{MAIN_OBJ}/request/{sender[1:].replace(".", "_")}/{token}'


def response(path, code, uris):
    msg = dbus.lowlevel.SignalMessage(path, REQUEST_IFACE, 'Response')
    msg.append(dbus.UInt32(code), dbus.Dictionary({'uris': dbus.Array(uris, signature='s')}, signature='sv'),
               signature='ua{sv}')
    return msg


def answer(self, sender, options):
    cfg = self.portal
    path = request_path(sender, options)
    msg = response(path, cfg['response'], cfg['uris'])
    mode = cfg['mode']
    if mode == 'before':
        self.connection.send_message(msg)
    elif mode == 'silent':
        self.AddObject(path, REQUEST_IFACE, {}, [
            ('Close', '', '', f'objects["{MAIN_OBJ}"].call_log.append((0, "Request.Close", [dbus.String("{path}")]))'),
        ])
    else:
        if mode == 'spoof':
            forger = dbus.bus.BusConnection(os.environ['DBUS_SESSION_BUS_ADDRESS'])
            forger.send_message(response(path, 0, ['file:///forged/by/another/client']))
            forger.flush()
            self.forger = forger
        GLib.idle_add(lambda: self.connection.send_message(msg) and False)
    return dbus.ObjectPath(path)


@dbus.service.method(MAIN_IFACE, in_signature='ssa{sv}', out_signature='o', sender_keyword='sender')
def OpenFile(self, _parent_window, _title, options, sender=None):
    return answer(self, sender, options)


@dbus.service.method(MAIN_IFACE, in_signature='ssa{sv}', out_signature='o', sender_keyword='sender')
def SaveFile(self, _parent_window, _title, options, sender=None):
    return answer(self, sender, options)


@dbus.service.method(OPENURI_IFACE, in_signature='ssa{sv}', out_signature='o', sender_keyword='sender')
def OpenURI(self, _parent_window, _uri, options, sender=None):
    if self.portal['refuse']:
        raise dbus.exceptions.DBusException('not allowed here', name=self.portal['refuse'])
    return dbus.ObjectPath(request_path(sender, options))
