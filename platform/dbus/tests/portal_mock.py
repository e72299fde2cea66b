'''Desktop portal stand-in for the file chooser and OpenURI clients (dbusmock template).

Written from the portal's documented interface: OpenFile and SaveFile return the request
object path /org/freedesktop/portal/desktop/request/SENDER/TOKEN (SENDER: the caller's
unique name without ":" and with "." as "_", TOKEN: its handle_token option) and later
emit org.freedesktop.portal.Request.Response (u response, a{sv} results) on that path.

Parameters:
  uris      the chosen file URIs (default none)
  folder_uris  the URIs a folder chooser (OpenFile with "directory") gets (default: uris)
  response  0 chosen, 1 cancelled, 2 other (default 0)
  version   the FileChooser version property (default 4)
  mode      "after"  Response once the method has returned (what portals do)
            "before" Response sent before the method returns
            "spoof"  another connection first sends a forged Response on the same path
            "silent" no Response; the request object only takes Close, which is logged
                     on the portal object as "Request.Close"
  refuse    OpenURI fails with this D-Bus error name (default: it accepts every link)
  color_scheme  org.freedesktop.appearance color-scheme for Settings.Read (0 none, 1 dark,
            2 light); without it Read answers that the setting is not there
  opened    a file OpenURI writes each accepted link to (replacing it), for a test that plays
            the browser on it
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
SETTINGS_IFACE = 'org.freedesktop.portal.Settings'


def load(mock, parameters):
    mock.portal = {
        'uris': list(parameters.get('uris', [])),
        'folder_uris': list(parameters['folder_uris']) if 'folder_uris' in parameters else None,
        'response': int(parameters.get('response', 0)),
        'mode': str(parameters.get('mode', 'after')),
        'refuse': str(parameters.get('refuse', '')),
        'color_scheme': parameters.get('color_scheme'),
        'opened': str(parameters.get('opened', '')),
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
    uris = cfg['uris']
    if bool(options.get('directory', False)) and cfg['folder_uris'] is not None:
        uris = cfg['folder_uris']
    msg = response(path, cfg['response'], uris)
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
    if self.portal['opened']:
        with open(self.portal['opened'] + '.tmp', 'w') as f:
            f.write(str(_uri))
        os.replace(self.portal['opened'] + '.tmp', self.portal['opened'])
    return dbus.ObjectPath(request_path(sender, options))


@dbus.service.method(SETTINGS_IFACE, in_signature='ss', out_signature='v')
def Read(self, namespace, key):
    scheme = self.portal['color_scheme']
    if namespace != 'org.freedesktop.appearance' or key != 'color-scheme' or scheme is None:
        raise dbus.exceptions.DBusException('Requested setting not found', name='org.freedesktop.portal.Error.NotFound')
    # The portal wraps the value in one more variant: v holding v holding u.
    return dbus.UInt32(int(scheme), variant_level=2)
