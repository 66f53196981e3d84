"""The stand-in's errors, named as async-upnp-client names them."""


class UpnpError(Exception):
    pass


class UpnpCommunicationError(UpnpError):
    pass


class UpnpConnectionError(UpnpCommunicationError):
    pass


class UpnpActionError(UpnpError):
    pass
