/*
 * Tarvo Create: the studio page's own script.
 *
 * Loaded into every studio page after the bootstrap, which has set window.__QRV_CREATE__ = {prefix, sessionId,
 * backendKey, profile} and already keeps fetch, XHR and WebSocket addresses below the prefix. This script:
 *   - keeps the rest of the editor below the prefix: links, element addresses, window.open and history entries
 *     that name a path of this origin outside the studio are moved under it, and links to other sites are hidden
 *     (the studio is framed inside the library page and must not navigate away from it);
 *   - offers the library page (window.parent) the message bridge "tarvo-create-basic-v1";
 *   - announces files dropped on the studio to the library page.
 * Everything that touches the editor itself sits in one adapter object, so the bridge's rules hold whatever
 * editor build is behind it; a host (or a test) may supply its own as window.__QRV_CREATE_ADAPTER__ before this
 * script runs.
 */
(function () {
  'use strict';

  var CHANNEL = 'tarvo-create-basic-v1';
  var MAX_REQUEST_ID = 256;
  var MAX_WORKFLOW_BYTES = 4 * 1024 * 1024;
  var MAX_IMAGE_BYTES = 32 * 1024 * 1024;
  var DROP_REFUSED = 'Drop one workflow JSON up to 4 MiB or an image up to 32 MiB.';
  var IMAGE_REFUSED = 'Provide one image up to 32 MiB.';
  var EDITOR_WAIT_MS = 30000;
  var IMAGE_TYPES = {
    'image/png': true, 'image/jpeg': true, 'image/gif': true, 'image/bmp': true, 'image/tiff': true,
    'image/webp': true
  };
  var IMAGE_EXTENSIONS = {
    png: 'image/png', jpg: 'image/jpeg', jpeg: 'image/jpeg', gif: 'image/gif', bmp: 'image/bmp',
    tif: 'image/tiff', tiff: 'image/tiff', webp: 'image/webp'
  };
  // Which attribute of an element names a location the browser fetches or navigates to.
  var LOCATION_ATTRIBUTES = {
    A: 'href', AREA: 'href', FORM: 'action', IMG: 'src', SCRIPT: 'src', LINK: 'href', SOURCE: 'src',
    VIDEO: 'src', AUDIO: 'src', TRACK: 'src', IFRAME: 'src', EMBED: 'src'
  };
  var NAVIGATING = { A: true, AREA: true, FORM: true };

  var config = window.__QRV_CREATE__;
  if (!config || typeof config !== 'object' || typeof config.prefix !== 'string' ||
      typeof config.sessionId !== 'string' || config.sessionId === '' ||
      config.prefix.charAt(0) !== '/' || config.prefix.slice(-1) !== '/') {
    return;
  }
  // A page that loads the script twice keeps the first copy: two bridges would answer every request twice.
  if (window.__QRV_CREATE_STUDIO__) {
    return;
  }
  window.__QRV_CREATE_STUDIO__ = true;

  var prefix = config.prefix;
  var sessionId = config.sessionId;

  function isObject(value) {
    return value !== null && typeof value === 'object' && !Array.isArray(value);
  }

  function isWorkflow(value) {
    return isObject(value) && Array.isArray(value.nodes);
  }

  // ---- locations ------------------------------------------------------------------------------------------

  function parse(location) {
    try {
      return new URL(location, document.baseURI);
    } catch (error) {
      return null;
    }
  }

  // A location of this origin outside the studio moves below the prefix; everything else stays as it is.
  function scope(location) {
    var url = parse(location);
    if (!url || (url.protocol !== 'http:' && url.protocol !== 'https:') || url.origin !== window.location.origin) {
      return location;
    }
    var path = url.pathname;
    if (path.indexOf(prefix) === 0) {
      return location;
    }
    if (path + '/' === prefix) {
      return prefix + url.search + url.hash;
    }
    return prefix + path.replace(/^\/+/, '') + url.search + url.hash;
  }

  // A web address of another site: following it would take the framed studio away from the library page.
  function leaves(location) {
    var url = parse(location);
    return !!url && (url.protocol === 'http:' || url.protocol === 'https:') && url.origin !== window.location.origin;
  }

  function adaptElement(element) {
    var name = LOCATION_ATTRIBUTES[element.tagName];
    if (!name) {
      return;
    }
    var value = element.getAttribute(name);
    if (value === null || value === '') {
      return;
    }
    if (NAVIGATING[element.tagName] && leaves(value)) {
      element.classList.add('qrv-create-outside');
      element.setAttribute('aria-hidden', 'true');
      element.setAttribute('tabindex', '-1');
      return;
    }
    if (element.classList.contains('qrv-create-outside')) {
      element.classList.remove('qrv-create-outside');
      element.removeAttribute('aria-hidden');
      element.removeAttribute('tabindex');
    }
    var scoped = scope(value);
    if (scoped !== value) {
      element.setAttribute(name, scoped);
    }
  }

  function adaptTree(node) {
    if (node.nodeType !== 1) {
      return;
    }
    adaptElement(node);
    var inner = node.querySelectorAll('[href], [src], [action]');
    for (var i = 0; i < inner.length; i += 1) {
      adaptElement(inner[i]);
    }
  }

  function adaptPage() {
    adaptTree(document.documentElement);
    new MutationObserver(function (records) {
      records.forEach(function (record) {
        if (record.type === 'attributes') {
          adaptElement(record.target);
        } else {
          record.addedNodes.forEach(adaptTree);
        }
      });
    }).observe(document.documentElement, {
      subtree: true, childList: true, attributes: true, attributeFilter: ['href', 'src', 'action']
    });

    // A link made and clicked before the observer saw it is adapted at the click itself.
    document.addEventListener('click', function (event) {
      var link = event.target && event.target.closest ? event.target.closest('a[href], area[href]') : null;
      if (!link) {
        return;
      }
      adaptElement(link);
      if (link.classList.contains('qrv-create-outside')) {
        event.preventDefault();
      }
    }, true);
    document.addEventListener('submit', function (event) {
      if (event.target && event.target.tagName === 'FORM') {
        adaptElement(event.target);
      }
    }, true);

    var open = window.open;
    if (typeof open === 'function') {
      window.open = function (location, target, features) {
        if (location !== undefined && location !== null && String(location) !== '') {
          if (leaves(String(location))) {
            return null;
          }
          location = scope(String(location));
        }
        return open.call(window, location, target, features);
      };
    }
    ['pushState', 'replaceState'].forEach(function (name) {
      var original = window.history && window.history[name];
      if (typeof original !== 'function') {
        return;
      }
      window.history[name] = function (state, title, location) {
        if (location === undefined || location === null) {
          return original.call(window.history, state, title);
        }
        return original.call(window.history, state, title, scope(String(location)));
      };
    });
  }

  // ---- files ----------------------------------------------------------------------------------------------

  function isBlob(value) {
    return isObject(value) && typeof value.size === 'number' && typeof value.slice === 'function' &&
      typeof value.type === 'string';
  }

  // The bytes of a file the library page hands over: an ArrayBuffer, a typed array, a Blob, a list of byte
  // values (what a desktop command's JSON answer carries) or base64 text.
  function bytesOf(value) {
    if (isBlob(value)) {
      return value;
    }
    if (Object.prototype.toString.call(value) === '[object ArrayBuffer]') {
      return new Uint8Array(value);
    }
    if (ArrayBuffer.isView(value)) {
      return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
    }
    if (Array.isArray(value)) {
      if (value.length > MAX_IMAGE_BYTES) {
        return { size: value.length };
      }
      return Uint8Array.from(value);
    }
    if (typeof value === 'string') {
      if (value.length > Math.ceil(MAX_IMAGE_BYTES / 3) * 4 + 4) {
        return { size: value.length };
      }
      try {
        var text = window.atob(value);
        var bytes = new Uint8Array(text.length);
        for (var i = 0; i < text.length; i += 1) {
          bytes[i] = text.charCodeAt(i);
        }
        return bytes;
      } catch (error) {
        return null;
      }
    }
    return null;
  }

  function sizeOf(bytes) {
    return typeof bytes.byteLength === 'number' ? bytes.byteLength : bytes.size;
  }

  function readBytes(bytes) {
    if (!isBlob(bytes)) {
      return Promise.resolve(bytes);
    }
    if (typeof bytes.arrayBuffer === 'function') {
      return bytes.arrayBuffer().then(function (buffer) { return new Uint8Array(buffer); });
    }
    return new Promise(function (resolve, reject) {
      var reader = new FileReader();
      reader.onload = function () { resolve(new Uint8Array(reader.result)); };
      reader.onerror = function () { reject(reader.error); };
      reader.readAsArrayBuffer(bytes);
    });
  }

  function decodeText(bytes) {
    if (typeof TextDecoder === 'function') {
      return new TextDecoder('utf-8', { fatal: true }).decode(bytes);
    }
    var binary = '';
    for (var i = 0; i < bytes.length; i += 1) {
      binary += String.fromCharCode(bytes[i]);
    }
    return decodeURIComponent(escape(binary));
  }

  function extensionOf(name) {
    var dot = name.lastIndexOf('.');
    return dot < 0 ? '' : name.slice(dot + 1).toLowerCase();
  }

  // What a handed-over file is: "workflow", "image" or "" (neither), from its media type, else its name.
  function kindOf(name, mime) {
    if (mime === 'application/json') {
      return 'workflow';
    }
    if (IMAGE_TYPES[mime]) {
      return 'image';
    }
    if (mime !== '' && mime !== 'application/octet-stream') {
      return '';
    }
    var extension = extensionOf(name);
    if (extension === 'json') {
      return 'workflow';
    }
    return IMAGE_EXTENSIONS[extension] ? 'image' : '';
  }

  function mimeOf(value) {
    return typeof value === 'string' ? value.split(';')[0].trim().toLowerCase() : '';
  }

  // {name, mime, bytes} (or {file: Blob}) as a File, when it holds an image within the upload limit.
  function imageFile(payload) {
    if (!isObject(payload)) {
      throw new Error(IMAGE_REFUSED);
    }
    var source = isBlob(payload.file) ? payload.file : null;
    var name = typeof payload.name === 'string' && payload.name !== '' ? payload.name
      : source && typeof source.name === 'string' && source.name !== '' ? source.name : 'image.png';
    var mime = mimeOf(payload.mime !== undefined ? payload.mime : source && source.type);
    var bytes = source || bytesOf(payload.bytes);
    if (!bytes || kindOf(name, mime) !== 'image' || sizeOf(bytes) === 0 || sizeOf(bytes) > MAX_IMAGE_BYTES) {
      throw new Error(IMAGE_REFUSED);
    }
    return new File([bytes], name, { type: mime || IMAGE_EXTENSIONS[extensionOf(name)] });
  }

  // ---- the default editor adapter -------------------------------------------------------------------------

  function detailOf(body) {
    if (isObject(body)) {
      if (typeof body.detail === 'string') {
        return body.detail;
      }
      if (isObject(body.error) && typeof body.error.message === 'string') {
        return body.error.message;
      }
      if (typeof body.error === 'string') {
        return body.error;
      }
    }
    return '';
  }

  function createEditorAdapter() {
    var revision = null;

    // The editor's application object, wherever this build of it publishes one, once its graph exists.
    function editor() {
      var api = window.comfyAPI;
      var candidates = [window.app, api && api.app && api.app.app];
      for (var i = 0; i < candidates.length; i += 1) {
        var candidate = candidates[i];
        if (candidate && typeof candidate === 'object' && candidate.graph && typeof candidate.graph === 'object') {
          return candidate;
        }
      }
      return null;
    }

    // The editor's scripts may still be loading when the library page's first requests arrive.
    function ready() {
      var found = editor();
      if (found) {
        return Promise.resolve(found);
      }
      var started = Date.now();
      return new Promise(function (resolve, reject) {
        var timer = window.setInterval(function () {
          var app = editor();
          if (app) {
            window.clearInterval(timer);
            resolve(app);
          } else if (Date.now() - started > EDITOR_WAIT_MS) {
            window.clearInterval(timer);
            reject(new Error('The studio editor is not ready yet. Try again in a moment.'));
          }
        }, 100);
      });
    }

    function request(route, init) {
      return window.fetch(prefix + route, init).then(function (response) {
        return response.text().then(function (text) {
          var body = null;
          try {
            body = text === '' ? null : JSON.parse(text);
          } catch (error) {
            body = null;
          }
          if (!response.ok) {
            throw new Error(detailOf(body) || 'The studio request failed (HTTP ' + response.status + ').');
          }
          return body;
        });
      });
    }

    function nodesOf(graph) {
      var list = Array.isArray(graph._nodes) ? graph._nodes : graph.nodes;
      return Array.isArray(list) ? list : [];
    }

    function findNode(graph, id) {
      var list = nodesOf(graph);
      for (var i = 0; i < list.length; i += 1) {
        if (list[i] && String(list[i].id) === String(id)) {
          return list[i];
        }
      }
      if (typeof graph.getNodeById === 'function') {
        return graph.getNodeById(/^\d+$/.test(id) ? Number(id) : id) || null;
      }
      return null;
    }

    function plain(value) {
      try {
        var text = JSON.stringify(value);
        return text === undefined ? undefined : JSON.parse(text);
      } catch (error) {
        return undefined;
      }
    }

    function describe(node) {
      var widgets = {};
      (Array.isArray(node.widgets) ? node.widgets : []).forEach(function (widget) {
        if (widget && typeof widget.name === 'string') {
          var value = plain(widget.value);
          if (value !== undefined) {
            widgets[widget.name] = value;
          }
        }
      });
      return { id: node.id, type: node.type, title: node.title, widgets: widgets };
    }

    function redraw(app) {
      if (typeof app.graph.setDirtyCanvas === 'function') {
        app.graph.setDirtyCanvas(true, true);
      } else if (app.canvas && typeof app.canvas.setDirty === 'function') {
        app.canvas.setDirty(true, true);
      }
    }

    function load(workflow) {
      return ready().then(function (app) {
        if (typeof app.loadGraphData === 'function') {
          return app.loadGraphData(workflow);
        }
        if (typeof app.graph.configure === 'function') {
          app.graph.configure(workflow);
          redraw(app);
          return undefined;
        }
        throw new Error('The studio editor cannot load workflows.');
      }).then(function () { return null; });
    }

    function upload(route, file) {
      var form = new FormData();
      form.append('image', file, file.name);
      return request(route, { method: 'POST', body: form });
    }

    return {
      snapshot: function () {
        return request('qrv/workflow?revision_only=1').then(function (body) {
          if (isObject(body) && typeof body.revision === 'number') {
            revision = body.revision;
          }
        }, function () { /* the last known revision stands */ }).then(function () {
          var app = editor();
          if (!app) {
            return { ready: false, revision: revision, workflow: null, nodes: [] };
          }
          var workflow = typeof app.graph.serialize === 'function' ? plain(app.graph.serialize()) : undefined;
          return {
            ready: true,
            revision: revision,
            workflow: workflow === undefined ? null : workflow,
            nodes: nodesOf(app.graph).filter(Boolean).map(describe)
          };
        });
      },

      // values: {node id: {widget name: value}}; nothing changes unless every node and widget exists.
      patch: function (values) {
        return ready().then(function (app) {
          var changes = [];
          Object.keys(values).forEach(function (id) {
            var node = findNode(app.graph, id);
            if (!node) {
              throw new Error('Node ' + id + ' is not in the studio workflow.');
            }
            var widgets = Array.isArray(node.widgets) ? node.widgets : [];
            Object.keys(values[id]).forEach(function (name) {
              var widget = widgets.filter(function (item) { return item && item.name === name; })[0];
              if (!widget) {
                throw new Error('Node ' + id + ' has no setting named ' + name + '.');
              }
              changes.push([widget, values[id][name]]);
            });
          });
          changes.forEach(function (change) {
            change[0].value = change[1];
          });
          redraw(app);
          return null;
        });
      },

      generate: function (options) {
        return ready().then(function (app) {
          if (typeof app.graphToPrompt !== 'function') {
            throw new Error('The studio editor cannot queue prompts.');
          }
          return Promise.resolve(app.graphToPrompt()).then(function (built) {
            if (!isObject(built) || !isObject(built.output) || !isWorkflow(built.workflow)) {
              throw new Error('The studio editor returned no prompt to queue.');
            }
            var workflow = built.workflow;
            if (options.destination) {
              workflow.extra = isObject(workflow.extra) ? workflow.extra : {};
              workflow.extra.qrv_output_destination = options.destination;
              if (isObject(app.graph.extra)) {
                app.graph.extra.qrv_output_destination = options.destination;
              }
            }
            return request('prompt', {
              method: 'POST',
              headers: { 'Content-Type': 'application/json' },
              body: JSON.stringify({
                client_id: 'tarvo-create-' + sessionId,
                prompt: built.output,
                extra_data: { extra_pnginfo: { workflow: workflow } }
              })
            });
          });
        }).then(function (answer) {
          if (isObject(answer) && typeof answer.qrv_workflow_revision === 'number') {
            revision = answer.qrv_workflow_revision;
          }
          return answer;
        });
      },

      uploadReference: function (file) {
        return upload('tarvo/edit-studio/reference', file);
      },

      uploadMask: function (file) {
        return upload('tarvo/edit-studio/subject-mask', file);
      },

      uploadImage: function (file) {
        return upload('upload/image', file);
      },

      loadPreset: function () {
        return request('workflow.json').then(function (workflow) {
          if (!isWorkflow(workflow)) {
            throw new Error('The bundled studio workflow is unavailable.');
          }
          return load(workflow);
        });
      },

      loadLatest: function () {
        return request('qrv/workflow').then(function (body) {
          if (isObject(body) && typeof body.revision === 'number') {
            revision = body.revision;
          }
          if (!isObject(body) || !isWorkflow(body.workflow)) {
            throw new Error('No workflow has run in this studio yet.');
          }
          return load(body.workflow);
        });
      },

      loadWorkflow: load
    };
  }

  // ---- the message bridge ---------------------------------------------------------------------------------

  var adapter = isObject(window.__QRV_CREATE_ADAPTER__) ? window.__QRV_CREATE_ADAPTER__ : createEditorAdapter();

  function call(method, argument) {
    if (typeof adapter[method] !== 'function') {
      return Promise.reject(new Error('The studio editor cannot do this here.'));
    }
    return Promise.resolve().then(function () { return adapter[method](argument); });
  }

  function widgetValues(payload) {
    var nodes = isObject(payload) ? payload.nodes : null;
    var ok = isObject(nodes) && Object.keys(nodes).length > 0 && Object.keys(nodes).every(function (id) {
      return id !== '' && isObject(nodes[id]);
    });
    if (!ok) {
      throw new Error('Give the settings to change by node id.');
    }
    return nodes;
  }

  function generateOptions(payload) {
    var destination = isObject(payload) ? payload.destination : undefined;
    if (destination !== undefined && destination !== 'preview' && destination !== 'comfy') {
      throw new Error('Choose a valid output destination.');
    }
    return destination === undefined ? {} : { destination: destination };
  }

  function workflowOf(payload) {
    if (!isObject(payload) || !isWorkflow(payload.workflow)) {
      throw new Error('Provide an editor workflow with its nodes.');
    }
    return payload.workflow;
  }

  // One workflow JSON up to 4 MiB is loaded into the editor; one image up to 32 MiB is uploaded.
  function dropFile(payload) {
    var name = isObject(payload) && typeof payload.name === 'string' ? payload.name : '';
    var mime = isObject(payload) ? mimeOf(payload.mime) : '';
    var bytes = isObject(payload) ? bytesOf(payload.bytes) : null;
    var kind = bytes ? kindOf(name, mime) : '';
    if (kind === 'workflow' && sizeOf(bytes) <= MAX_WORKFLOW_BYTES) {
      return readBytes(bytes).then(function (data) {
        var workflow;
        try {
          workflow = JSON.parse(decodeText(data));
        } catch (error) {
          workflow = null;
        }
        if (!isWorkflow(workflow)) {
          throw new Error(DROP_REFUSED);
        }
        return call('loadWorkflow', workflow).then(function () { return { kind: 'workflow', name: name }; });
      });
    }
    if (kind === 'image' && sizeOf(bytes) > 0 && sizeOf(bytes) <= MAX_IMAGE_BYTES) {
      var file = new File([bytes], name || 'image.png', { type: IMAGE_TYPES[mime] ? mime : IMAGE_EXTENSIONS[extensionOf(name)] });
      return call('uploadImage', file).then(function (answer) {
        return { kind: 'image', name: name, upload: answer === undefined ? null : answer };
      });
    }
    return Promise.reject(new Error(DROP_REFUSED));
  }

  var ACTIONS = {
    'snapshot': function () { return null; },
    'patch': function (payload) { return call('patch', widgetValues(payload)); },
    'generate': function (payload) { return call('generate', generateOptions(payload)); },
    'upload-reference': function (payload) { return call('uploadReference', imageFile(payload)); },
    'upload-mask': function (payload) { return call('uploadMask', imageFile(payload)); },
    'load-preset': function () { return call('loadPreset'); },
    'load-latest': function () { return call('loadLatest'); },
    'load-workflow': function (payload) { return call('loadWorkflow', workflowOf(payload)); },
    'drop-file': dropFile
  };

  // The origin of the first accepted snapshot request: the only one answered from then on.
  var parentOrigin = null;
  var queue = Promise.resolve();

  function post(message) {
    window.parent.postMessage(message, parentOrigin);
  }

  function errorText(error) {
    var text = error && typeof error.message === 'string' ? error.message : typeof error === 'string' ? error : '';
    return text !== '' ? text : 'The studio could not complete this request.';
  }

  // The state after an action, as plain data (what the editor holds may not survive a structured clone).
  function snapshotAfter(result) {
    return call('snapshot').then(function (state) {
      var snapshot = {};
      var extra = isObject(state) ? state : {};
      Object.keys(extra).forEach(function (key) { snapshot[key] = extra[key]; });
      snapshot.sessionId = sessionId;
      if (!('revision' in snapshot)) {
        snapshot.revision = null;
      }
      if (!('workflow' in snapshot)) {
        snapshot.workflow = null;
      }
      snapshot.result = result === undefined ? null : result;
      return JSON.parse(JSON.stringify(snapshot));
    });
  }

  function handle(request) {
    var answer = { channel: CHANNEL, sessionId: sessionId, requestId: request.requestId };
    return Promise.resolve().then(function () {
      return ACTIONS[request.action](request.payload);
    }).then(snapshotAfter).then(function (snapshot) {
      answer.ok = true;
      answer.snapshot = snapshot;
    }, function (error) {
      answer.ok = false;
      answer.error = errorText(error);
    }).then(function () {
      post(answer);
    }).catch(function () { /* the library page has gone; nothing left to answer */ });
  }

  // Characters, not UTF-16 units: a character outside the basic plane counts once.
  function characters(text) {
    return text.replace(/[\uD800-\uDBFF][\uDC00-\uDFFF]/g, '_').length;
  }

  function isRequest(data) {
    return isObject(data) && data.channel === CHANNEL && data.sessionId === sessionId &&
      typeof data.requestId === 'string' && data.requestId.length >= 1 &&
      characters(data.requestId) <= MAX_REQUEST_ID && typeof data.action === 'string' &&
      Object.prototype.hasOwnProperty.call(ACTIONS, data.action);
  }

  window.addEventListener('message', function (event) {
    if (window.parent === window || event.source !== window.parent || !isRequest(event.data)) {
      return;
    }
    if (parentOrigin === null) {
      if (event.data.action !== 'snapshot' || typeof event.origin !== 'string' || event.origin === '' ||
          event.origin === 'null') {
        return;
      }
      parentOrigin = event.origin;
    } else if (event.origin !== parentOrigin) {
      return;
    }
    var request = { requestId: event.data.requestId, action: event.data.action, payload: event.data.payload };
    queue = queue.then(function () { return handle(request); });
  });

  // Files dropped on the studio, announced once the library page is known.
  document.addEventListener('drop', function (event) {
    var files = event.dataTransfer && event.dataTransfer.files;
    if (parentOrigin === null || !files || !files.length) {
      return;
    }
    var list = [];
    for (var i = 0; i < files.length; i += 1) {
      list.push({ name: String(files[i].name), type: String(files[i].type || ''), size: Number(files[i].size) || 0 });
    }
    try {
      post({ channel: CHANNEL, sessionId: sessionId, event: 'file-drop', files: list });
    } catch (error) { /* the library page has gone */ }
  }, true);

  adaptPage();
})();
