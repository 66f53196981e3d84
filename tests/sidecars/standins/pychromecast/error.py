"""The stand-in's errors, named as pychromecast names them."""


class PyChromecastError(Exception):
    pass


class ChromecastConnectionError(PyChromecastError):
    pass
