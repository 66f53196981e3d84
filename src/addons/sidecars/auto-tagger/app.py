"""Auto Tagger sidecar: tags and a content rating for one image at a time with a WD14 v3 ONNX model.

It trusts CUDA only after the profile of a real inference shows model nodes running there, and otherwise
falls back to the CPU provider; /health says which provider really ran and why.
"""

from __future__ import annotations

import contextlib
import csv
import hashlib
import hmac
import json
import logging
import math
import os
import platform
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path
from typing import Optional

from fastapi import FastAPI, HTTPException
from fastapi.responses import JSONResponse
from pydantic import BaseModel

# The probe script beside this file (on the module path wherever uvicorn loads the app) holds the helpers both share.
import runtime_probe

logger = logging.getLogger("auto_tagger")
if not logger.handlers:
    _handler = logging.StreamHandler(sys.stderr)
    _handler.setFormatter(logging.Formatter("%(levelname)s:%(name)s:%(message)s"))
    logger.addHandler(_handler)
logger.setLevel(logging.INFO)

# The release build writes its pinned model downloads here; "{}" means this build pins none.
_BUILD_PINS_JSON = "{}"  # quillmarsh:build-pins
BUILD_PINS = json.loads(_BUILD_PINS_JSON)

SIDECAR_TOKEN_ENV = "QUILLMARSH_SIDECAR_TOKEN"
SIDECAR_TOKEN_HEADER = b"x-quillmarsh-sidecar-token"

CUDA_PROVIDER = "CUDAExecutionProvider"
CPU_PROVIDER = "CPUExecutionProvider"
MIXED_PROVIDERS = "MixedExecutionProviders"

INPUT_SIZE = 448
INTRA_OP_THREADS = 4
PREDICTION_SLOTS = 2
DIAGNOSTIC_DEADLINE_SECONDS = 300.0
INVENTORY_LIMIT_SECONDS = 30.0
OUTPUT_LIMIT = 65536
HIGHLIGHT_LIMIT = 16384
ORT_DEBUG_LIMIT = 16000
OMISSION_MARKER = "\n... diagnostic output omitted ...\n"
HASH_CHUNK = 1 << 20

KNOWN_MODELS = ("vit-v3", "eva02-large-v3", "swinv2-v3")
MODEL_FILES = ("model.onnx", "selected_tags.csv")
VIDEO_EXTENSIONS = frozenset({".webm", ".mp4", ".mov", ".avi", ".mkv"})
HIGHLIGHT_WORDS = ("cudnn", "cuda", "onnxruntime", "ort ", "dll", "loadlibrary", "backend_api_failed", "error",
                   "failed")
PROBE_ENVIRONMENT = {
    "CUDNN_FRONTEND_LOG_INFO": "1",
    "CUDNN_FRONTEND_LOG_FILE": "stderr",
    "CUDNN_LOGLEVEL_DBG": "3",
    "CUDNN_LOGDEST_DBG": "stderr",
}

RATING_LEVELS = {"pg": 0, "pg13": 1, "r": 2, "x": 3, "xxx": 4}
RATING_BY_LEVEL = {level: name for name, level in RATING_LEVELS.items()}
BASE_RATINGS = {"general": "pg", "sensitive": "r", "questionable": "x", "explicit": "xxx"}

PG13_INDICATORS = frozenset("""
bare_shoulders off_shoulder off-shoulder shoulder_cutout short_shorts micro_skirt side_slit high_slit
backless_outfit backless_dress strapless halterneck cleavage_cutout navel_cutout sports_bra tube_top tankini
crop_top_overhang underboob_cutout underboob sideboob sleeveless thigh_strap garter_straps visible_bra
bra_visible_through_clothes tight_clothes skin_tight wet_clothes see-through_silhouette cleavage navel
low_neckline deep_neckline
""".split())
R_INDICATORS = frozenset("""
underwear panties bra lingerie bikini swimsuit leotard bodysuit one-piece_swimsuit string_bikini micro_bikini
thong g-string negligee nightgown chemise camisole babydoll teddy_(clothing) garter_belt fishnets bunny_suit
maid_bikini naked_apron naked_shirt naked_towel bath_towel convenient_censoring hair_censor light_censor
ass_focus cameltoe panty_pull bra_pull lifted_by_self skirt_lift shirt_lift dress_lift clothes_pull undressing
bare_legs midriff crop_top miniskirt stomach
""".split())
X_INDICATORS = frozenset("""
nipples areolae nude completely_nude naked topless bottomless pussy anus ass breasts_out no_bra no_panties
pubic_hair groin covering_breasts covering_crotch nude_cover strategically_covered between_breasts
paizuri_invitation presenting spread_pussy spread_legs
""".split())
XXX_INDICATORS = frozenset("""
sex vaginal anal oral penis erection cum ejaculation penetration insertion masturbation fingering handjob
blowjob fellatio cunnilingus paizuri titfuck thighjob footjob grinding 69_(position) doggystyle missionary
cowgirl_position reverse_cowgirl suspended_congress sex_from_behind rape gangbang group_sex threesome orgy
creampie cum_in_pussy cum_in_mouth cum_on_body cum_on_face cum_on_breasts facial bukkake after_sex used_tissue
condom used_condom tentacles tentacle_sex monster_sex bestiality incest futanari futa yaoi yuri_sex
object_insertion dildo vibrator sex_toy female_ejaculation squirting ahegao licking_penis deepthroat irrumatio
""".split())
INNOCENT_CONTEXT = frozenset("""
child young kid loli shota flat_chest school_uniform kindergarten_uniform elementary_school sports_uniform
gym_uniform soccer_uniform cheerleader ballet gymnastics_leotard wedding_dress formal_dress evening_gown kimono
yukata hanbok ao_dai cheongsam
""".split())
INDICATOR_LEVELS = {}
for _level, _names in ((1, PG13_INDICATORS), (2, R_INDICATORS), (3, X_INDICATORS), (4, XXX_INDICATORS)):
    for _name in _names:
        INDICATOR_LEVELS[_name] = _level


def _decimal_setting(name: str, default: str) -> float:
    text = os.environ.get(name, default)
    value = float(text)
    if not math.isfinite(value):
        raise ValueError(f"{name} must be a decimal number, not {text!r}")
    return value


def _optional_setting(name: str) -> Optional[str]:
    value = os.environ.get(name)
    return value if value else None


REQUESTED_DEVICE = os.environ.get("TAGGER_REQUESTED_DEVICE", "auto").strip().lower()
GENERAL_THRESHOLD = _decimal_setting("TAGGER_THRESHOLD", "0.35")
CHARACTER_THRESHOLD = _decimal_setting("TAGGER_CHARACTER_THRESHOLD", "0.75")
ORT_DEBUG = os.environ.get("TAGGER_ORT_DEBUG", "").strip().lower() in ("1", "true", "yes")
DEPLOYMENT = {
    "desired_revision": _optional_setting("TAGGER_DEPLOYMENT_DESIRED"),
    "installed_revision": _optional_setting("TAGGER_DEPLOYMENT_INSTALLED"),
    "runtime": _optional_setting("TAGGER_DEPLOYMENT_RUNTIME"),
    "warning": _optional_setting("TAGGER_DEPLOYMENT_WARNING"),
}
PROBE_SCRIPT = Path(__file__).resolve().with_name("runtime_probe.py")


def _cuda_wanted() -> bool:
    return REQUESTED_DEVICE in ("auto", "cuda")


def _join_warning(old: Optional[str], new: str) -> str:
    return f"{old} {new}" if old else new


# ---------------------------------------------------------------- tag file and ratings

class TagSet:
    """The model's outputs by index: which are rating, general and character tags."""

    def __init__(self, ratings: list, general: list, character: list):
        self.ratings = ratings  # (index, name) in file order
        self.general = general
        self.character = character


def read_tag_file(path) -> TagSet:
    ratings, general, character = [], [], []
    with open(path, "r", encoding="utf-8", newline="") as source:
        rows = csv.reader(source)
        next(rows, None)
        for index, row in enumerate(rows):
            # A short row still stands for one model output, so the rows after it keep their indices.
            if len(row) < 3:
                continue
            name, category = row[1], row[2].strip()
            if category == "9":
                ratings.append((index, name))
            elif category == "4":
                character.append((index, name))
            else:
                general.append((index, name))
    return TagSet(ratings, general, character)


def adjust_rating(base_rating: str, tag_names) -> str:
    names = {name.lower().replace(" ", "_") for name in tag_names}
    highest = max((INDICATOR_LEVELS.get(name, 0) for name in names), default=0)
    if "cleavage" in names and "large_breasts" in names:
        highest = max(highest, RATING_LEVELS["r"])
    innocent = bool(names & INNOCENT_CONTEXT)
    base = RATING_LEVELS.get(base_rating, 0)
    if highest == 4:
        return "xxx"
    if highest in (2, 3):
        return RATING_BY_LEVEL[highest] if base < highest else base_rating
    if highest == 1 and not innocent:
        return "pg13" if base < 1 else base_rating
    return base_rating


def tag_probabilities(tags: TagSet, probabilities, general_threshold: float, character_threshold: float) -> dict:
    values = [float(value) for value in probabilities]

    def probability(index: int) -> Optional[float]:
        return values[index] if index < len(values) else None

    rating_scores = {}
    base_rating, best = "pg", None
    for index, name in tags.ratings:
        value = probability(index)
        if value is None:
            continue
        rating_scores[name] = value
        if best is None or value > best:
            best, base_rating = value, BASE_RATINGS.get(name, "pg")

    def kept(group: list, threshold: float, category: str) -> list:
        found = []
        for index, name in group:
            value = probability(index)
            if value is not None and value >= threshold:
                found.append({"name": name.replace(" ", "_"), "confidence": round(value, 4), "category": category})
        found.sort(key=lambda tag: -tag["confidence"])  # stable: equal confidences keep file order
        return found

    general = kept(tags.general, general_threshold, "general")
    character = kept(tags.character, character_threshold, "character")
    rating = adjust_rating(base_rating, [tag["name"] for tag in general + character])
    return {"tags": general + character, "rating": rating, "rating_scores": rating_scores,
            "general_count": len(general), "character_count": len(character)}


# ---------------------------------------------------------------- diagnostic output handling

def normalise_output(data: bytes) -> str:
    if data[:2] in (b"\xff\xfe", b"\xfe\xff"):
        data = data[2:]
    return data.decode("utf-8", errors="replace").replace("\x00", "")


def bound_text(text: str, limit: int = OUTPUT_LIMIT) -> str:
    if len(text) <= limit:
        return text
    room = limit - len(OMISSION_MARKER)
    head = room // 2
    tail = room - head
    return text[:head] + OMISSION_MARKER + text[len(text) - tail:]


def find_report(text: str) -> Optional[dict]:
    decoder = json.JSONDecoder()
    start = text.find("{")
    while start != -1:
        try:
            value, end = decoder.raw_decode(text, start)
        except ValueError:
            value, end = None, -1
        if isinstance(value, dict) and not text[end:].strip():
            return value
        start = text.find("{", start + 1)
    return None


def highlight_lines(text: str) -> str:
    seen, lines = set(), []
    for line in text.splitlines():
        line = line.strip()
        if not line or line in seen:
            continue
        lowered = line.lower()
        if any(word in lowered for word in HIGHLIGHT_WORDS):
            seen.add(line)
            lines.append(line)
    return bound_text("\n".join(lines))[:HIGHLIGHT_LIMIT]


# ---------------------------------------------------------------- model lookup and pinned download

def _has_files(folder: Path, names) -> bool:
    return all((folder / name).is_file() for name in names)


def _pin_for(model_name: str, filename: str):
    models = BUILD_PINS.get("models") if isinstance(BUILD_PINS, dict) else None
    entry = models.get(model_name) if isinstance(models, dict) else None
    if not isinstance(entry, dict):
        return None, None
    repo_id = entry.get("repo_id")
    files = entry.get("files")
    pin = files.get(filename) if isinstance(files, dict) else None
    if not isinstance(repo_id, str) or "/" not in repo_id or not isinstance(pin, dict):
        return None, None
    revision, size, digest = pin.get("revision"), pin.get("size"), pin.get("sha256")
    if not (_is_hex(revision, 40) and _is_hex(digest, 64) and isinstance(size, int)
            and not isinstance(size, bool) and size >= 0):
        return None, None
    return repo_id, {"revision": revision.lower(), "size": size, "sha256": digest.lower()}


def _is_hex(value, length: int) -> bool:
    return isinstance(value, str) and len(value) == length and all(c in "0123456789abcdefABCDEF" for c in value)


class DownloadRefused(Exception):
    pass


def download_model(data_dir: Path, model_name: str) -> Optional[Path]:
    try:
        from huggingface_hub import hf_hub_download
    except ImportError:
        logger.warning("huggingface-hub not installed, cannot auto-download model")
        return None
    if model_name not in KNOWN_MODELS:
        logger.error("Unknown tagger model: %s", model_name)
        return None
    target = data_dir / "models" / "tagger" / model_name
    try:
        pins = {}
        for filename in MODEL_FILES:
            repo_id, pin = _pin_for(model_name, filename)
            if pin is None:
                raise DownloadRefused(f"No pinned download for {filename} in this build")
            pins[filename] = (repo_id, pin)
        target.mkdir(parents=True, exist_ok=True)
        logger.info("Downloading tagger model %s from %s", model_name,
                    ", ".join(sorted({repo for repo, _ in pins.values()})))
        hub_url = BUILD_PINS.get("hub_url") or None
        for filename in MODEL_FILES:
            repo_id, pin = pins[filename]
            _fetch_pinned(hf_hub_download, repo_id, filename, pin, target, hub_url)
            logger.info("Downloaded %s", filename)
    except Exception as exc:
        logger.error("Failed to download model: %s", exc)
        return None
    return target


def _fetch_pinned(hf_hub_download, repo_id: str, filename: str, pin: dict, target: Path, hub_url) -> None:
    staging = Path(tempfile.mkdtemp(prefix=".download-", dir=target))
    try:
        kwargs = {"revision": pin["revision"], "local_dir": str(staging)}
        if hub_url:
            kwargs["endpoint"] = hub_url
        fetched = Path(hf_hub_download(repo_id, filename, **kwargs))
        # The hub client may hand back a link into its cache; the model folder keeps real files only.
        checked = staging / (".checked-" + filename)
        digest = hashlib.sha256()
        size = 0
        with open(fetched, "rb") as source, open(checked, "wb") as out:
            for chunk in iter(lambda: source.read(HASH_CHUNK), b""):
                size += len(chunk)
                if size > pin["size"]:
                    break
                digest.update(chunk)
                out.write(chunk)
        if size != pin["size"]:
            raise DownloadRefused(f"{filename} has the wrong size (expected {pin['size']} bytes)")
        if digest.hexdigest() != pin["sha256"]:
            raise DownloadRefused(f"{filename} does not match its pinned SHA-256 digest")
        os.replace(checked, target / filename)
    finally:
        shutil.rmtree(staging, ignore_errors=True)


def find_model_dir() -> Optional[Path]:
    configured = os.environ.get("TAGGER_MODEL_DIR")
    if configured and _has_files(Path(configured), MODEL_FILES):
        return Path(configured)
    data = os.environ.get("QUILLMARSH_DATA_DIR")
    if data:
        for name in KNOWN_MODELS:
            folder = Path(data) / "models" / "tagger" / name
            if _has_files(folder, MODEL_FILES):
                return folder
    home_models = Path.home() / ".quillmarsh" / "models" / "tagger"
    for name in KNOWN_MODELS:
        if (home_models / name / "model.onnx").is_file():
            return home_models / name
    data_dir = Path(data) if data else Path.home() / ".quillmarsh"
    return download_model(data_dir, os.environ.get("TAGGER_MODEL") or "vit-v3")


# ---------------------------------------------------------------- runtime state

def model_identity(model_path: Path) -> dict:
    resolved = model_path.resolve()
    name = resolved.parent.name or resolved.name
    if not resolved.is_file():
        return {"path": str(resolved), "name": name}
    digest, size = runtime_probe.file_digest(str(resolved))
    return {"path": str(resolved), "name": name, "sha256": digest, "bytes": size}


def _ort_debug(ort) -> tuple:
    if not ORT_DEBUG:
        return None, None
    output, error = runtime_probe.capture_debug_info(ort)
    return (output[-ORT_DEBUG_LIMIT:] if output is not None else None), error


def runtime_diagnostics(ort, session, state) -> dict:
    try:
        provider_options = dict(session.get_provider_options() or {})
    except Exception:
        provider_options = {}
    debug_output, debug_error = _ort_debug(ort)
    return {
        "python_version": platform.python_version(),
        "python_executable": sys.executable,
        "onnxruntime_version": getattr(ort, "__version__", None),
        "platform": platform.platform(),
        "architecture": platform.machine(),
        "packages": runtime_probe.installed_runtime_packages(),
        "provider_options": provider_options,
        "preload": dict(state.preload),
        "deployment": dict(DEPLOYMENT),
        "ort_debug_output": debug_output,
        "ort_debug_error": debug_error,
        "cuda_failure": state.cuda_failure,
    }


class TaggerState:
    def __init__(self):
        self.ort = None
        self.session = None
        self.profile_prefix: Optional[str] = None
        self.model_path: Optional[Path] = None
        self.tags: Optional[TagSet] = None
        self.loaded = False
        self.available_providers: list = []
        self.registered_providers: list = []
        self.execution_state = "not_run"
        self.active_provider: Optional[str] = None
        self.node_counts: dict = {}
        self.durations: dict = {}
        self.provider_warning: Optional[str] = None
        self.profile_warning: Optional[str] = None
        self.preload = {"attempted": False, "succeeded": None, "error": None}
        self.cuda_failure: Optional[dict] = None
        self.identity: Optional[dict] = None
        self.diagnostics: dict = {}
        self.last_timings: Optional[dict] = None

    def observed(self) -> dict:
        return {"execution_state": self.execution_state, "active_provider": self.active_provider,
                "provider_node_counts": dict(self.node_counts), "provider_duration_ms": dict(self.durations),
                "profile_warning": self.profile_warning}


STATE = TaggerState()
_model_lock = threading.Lock()
_first_inference_lock = threading.Lock()
_diagnostic_lock = threading.Lock()
_prediction_slots = threading.BoundedSemaphore(PREDICTION_SLOTS)
_session_classes: dict = {}


def _session_class(ort):
    # The Python wrapper would quietly retry a failed CUDA session on CPU and hide the failure; its switch can
    # only be turned before the session is created.
    cls = _session_classes.get(id(ort))
    if cls is None:
        class NoFallbackSession(ort.InferenceSession):
            def _create_inference_session(self, *args, **kwargs):
                self._enable_fallback = False
                return super()._create_inference_session(*args, **kwargs)

        cls = _session_classes[id(ort)] = NoFallbackSession
    return cls


def create_session(ort, model_path: Path, providers: list, profiling: bool = True) -> tuple:
    options = ort.SessionOptions()
    options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_ENABLE_ALL
    options.intra_op_num_threads = INTRA_OP_THREADS
    prefix = os.path.join(tempfile.gettempdir(), f"quillmarsh-ort-{os.getpid()}-{time.time_ns()}")
    options.enable_profiling = profiling
    if profiling:
        options.profile_file_prefix = prefix
    try:
        session = _session_class(ort)(str(model_path), sess_options=options, providers=providers)
    except Exception:
        runtime_probe.remove_profiles(prefix)
        raise
    return session, prefix


def discard_profile(session, prefix: Optional[str]) -> None:
    path = None
    with contextlib.suppress(Exception):
        path = session.end_profiling() or None
    if prefix:
        runtime_probe.remove_profiles(prefix, path)
    elif path:
        with contextlib.suppress(OSError):
            os.remove(path)


def session_evidence(session) -> dict:
    evidence = {"registered_providers": None, "provider_options": None, "providers_error": None,
                "provider_options_error": None}
    try:
        evidence["registered_providers"] = list(session.get_providers())
    except Exception as exc:
        evidence["providers_error"] = str(exc)
    try:
        evidence["provider_options"] = dict(session.get_provider_options() or {})
    except Exception as exc:
        evidence["provider_options_error"] = str(exc)
    return evidence


def _cuda_session_verified(evidence: dict) -> bool:
    registered = evidence["registered_providers"] or []
    options = (evidence["provider_options"] or {}).get(CUDA_PROVIDER)
    return CUDA_PROVIDER in registered and isinstance(options, dict) and str(options.get("device_id")) == "0"


def choose_session(ort, model_path: Path, state: TaggerState) -> tuple:
    """Creates the session for the requested device; returns (session, profile prefix, warning)."""
    wanted = _cuda_wanted()
    state.preload = {"attempted": wanted, "succeeded": None, "error": None}
    state.cuda_failure = None
    warning = None
    if wanted and hasattr(ort, "preload_dlls"):
        try:
            ort.preload_dlls(directory="")
            state.preload["succeeded"] = True
        except Exception as exc:
            state.preload["succeeded"] = False
            state.preload["error"] = str(exc)
            message = f"Unable to preload packaged CUDA libraries: {exc}"
            logger.warning(message)
            warning = _join_warning(warning, message)
    available = list(ort.get_available_providers())
    state.available_providers = available
    logger.info("ONNX Runtime providers for requested device %s: %s", REQUESTED_DEVICE, available)
    if wanted and CUDA_PROVIDER in available:
        requested = [(CUDA_PROVIDER, {"device_id": 0}), CPU_PROVIDER]
        try:
            session, prefix = create_session(ort, model_path, requested)
        except Exception as exc:
            state.cuda_failure = {"stage": "session_creation", "error": str(exc),
                                  "available_providers": available,
                                  "requested_providers": [CUDA_PROVIDER, CPU_PROVIDER],
                                  "preload": dict(state.preload)}
            warning = _join_warning(warning, f"CUDA provider initialization failed ({exc}); using {CPU_PROVIDER}.")
            logger.warning("CUDA session creation failed: %s", exc)
        else:
            evidence = session_evidence(session)
            if not _cuda_session_verified(evidence):
                reason = ("CUDA session verification failed: live providers and provider options must include "
                          "CUDAExecutionProvider on device_id 0")
                state.cuda_failure = {"stage": "session_verification", "error": reason, **evidence}
                warning = _join_warning(warning, f"{reason}; using {CPU_PROVIDER}.")
                discard_profile(session, prefix)
            else:
                try:
                    session.disable_fallback()
                except Exception as exc:
                    state.cuda_failure = {"stage": "session_verification",
                                          "error": f"Unable to disable ONNX Runtime provider fallback: {exc}",
                                          **evidence}
                    warning = _join_warning(warning, f"Unable to disable ONNX Runtime provider fallback ({exc}); "
                                                     f"using {CPU_PROVIDER}.")
                    discard_profile(session, prefix)
                else:
                    return session, prefix, warning
    elif REQUESTED_DEVICE == "cuda":
        warning = _join_warning(warning, f"CUDA was requested but is unavailable; using {CPU_PROVIDER}.")
    session, prefix = create_session(ort, model_path, [CPU_PROVIDER])
    return session, prefix, warning


def _install_session(state: TaggerState, ort, session, prefix, warning, observed: Optional[dict] = None):
    state.session = session
    state.profile_prefix = prefix
    state.registered_providers = list(session.get_providers())
    state.provider_warning = warning
    state.execution_state = "not_run"
    state.active_provider = None
    state.node_counts = {}
    state.durations = {}
    state.profile_warning = None
    if observed:
        state.execution_state = observed["execution_state"]
        state.active_provider = observed["active_provider"]
        state.node_counts = observed["provider_node_counts"]
        state.durations = observed["provider_duration_ms"]
        state.profile_warning = observed["profile_warning"]
    state.identity = model_identity(state.model_path)
    state.diagnostics = runtime_diagnostics(ort, session, state)


def ensure_model() -> bool:
    if STATE.loaded:
        return True
    with _model_lock:
        if STATE.loaded:
            return True
        model_dir = find_model_dir()
        if model_dir is None:
            logger.warning("No tagger model found. Set TAGGER_MODEL_DIR or place model in data dir.")
            return False
        import onnxruntime as ort

        model_path = model_dir / "model.onnx"
        session, prefix, warning = choose_session(ort, model_path, STATE)
        try:
            tags = read_tag_file(model_dir / "selected_tags.csv")
        except Exception:
            discard_profile(session, prefix)
            raise
        STATE.ort = ort
        STATE.model_path = model_path
        STATE.tags = tags
        _install_session(STATE, ort, session, prefix, warning)
        STATE.loaded = True
        logger.info("Loaded tagger model with registered providers %s; execution is unverified",
                    STATE.registered_providers)
        logger.info("Loaded %d general, %d character, %d rating tags", len(tags.general), len(tags.character),
                    len(tags.ratings))
        return True


def replace_with_cpu(state: TaggerState, error: str, observed: Optional[dict] = None) -> None:
    discard_profile(state.session, state.profile_prefix)
    ort = state.ort
    # The replacement's profile would never be read once the execution has been observed.
    session, prefix = create_session(ort, state.model_path, [CPU_PROVIDER], profiling=observed is None)
    warning = _join_warning(state.provider_warning, f"CUDA execution failed ({error}); using {CPU_PROVIDER}.")
    _install_session(state, ort, session, prefix if observed is None else None, warning, observed)
    logger.warning("Replaced the inference session with a CPU-only one: %s", error)


def observe_profile(state: TaggerState, session, prefix: Optional[str]) -> None:
    path = None
    try:
        path = session.end_profiling() or None
        if not path:
            raise FileNotFoundError("no profile was written")
        counts, durations = runtime_probe.summarise_profile(path)
    except Exception as exc:
        state.execution_state = "unknown"
        state.active_provider = None
        state.node_counts = {}
        state.durations = {}
        state.profile_warning = f"Unable to read ONNX Runtime execution profile: {exc}"
    else:
        cuda, cpu = counts.get(CUDA_PROVIDER, 0) > 0, counts.get(CPU_PROVIDER, 0) > 0
        if cuda and cpu:
            state.execution_state, state.active_provider = "mixed", MIXED_PROVIDERS
        elif cuda:
            state.execution_state, state.active_provider = "cuda", CUDA_PROVIDER
        elif cpu:
            state.execution_state, state.active_provider = "cpu", CPU_PROVIDER
        else:
            state.execution_state, state.active_provider = "unknown", None
            state.profile_warning = "ONNX Runtime profiling did not identify which provider executed model nodes."
        state.node_counts = counts
        state.durations = durations
        if state.execution_state == "cpu":
            if REQUESTED_DEVICE == "cuda":
                state.provider_warning = _join_warning(
                    state.provider_warning, "CUDA was requested but observed model execution used CPU only.")
            elif REQUESTED_DEVICE == "auto" and CUDA_PROVIDER in state.registered_providers:
                state.provider_warning = _join_warning(
                    state.provider_warning, "CUDA was registered but observed model execution used CPU only.")
    finally:
        if prefix:
            runtime_probe.remove_profiles(prefix, path)
        elif path:
            with contextlib.suppress(OSError):
                os.remove(path)


def _run_session(session, batch):
    model_input = session.get_inputs()[0].name
    model_output = session.get_outputs()[0].name
    return session.run([model_output], {model_input: batch})[0]


def run_inference(batch):
    if STATE.execution_state != "not_run":
        return _run_session(STATE.session, batch)
    with _first_inference_lock:
        if STATE.execution_state != "not_run":
            return _run_session(STATE.session, batch)
        session, prefix = STATE.session, STATE.profile_prefix
        try:
            output = _run_session(session, batch)
        except Exception as exc:
            if not (_cuda_wanted() and STATE.registered_providers[:1] == [CUDA_PROVIDER]):
                raise
            STATE.cuda_failure = {"stage": "first_inference", "error": str(exc), "error_type": type(exc).__name__,
                                  "registered_providers": list(STATE.registered_providers)}
            replace_with_cpu(STATE, str(exc))
            session, prefix = STATE.session, STATE.profile_prefix
            output = _run_session(session, batch)
        observe_profile(STATE, session, prefix)
        if (session is STATE.session and _cuda_wanted() and CUDA_PROVIDER in STATE.registered_providers
                and STATE.execution_state == "cpu" and STATE.node_counts.get(CUDA_PROVIDER, 0) == 0):
            reason = "completed inference recorded zero CUDA model nodes"
            observed = STATE.observed()
            STATE.cuda_failure = {"stage": "first_inference_verification", "error": reason,
                                  "execution_state": observed["execution_state"],
                                  "active_provider": observed["active_provider"],
                                  "provider_node_counts": observed["provider_node_counts"],
                                  "provider_duration_ms": observed["provider_duration_ms"]}
            replace_with_cpu(STATE, reason, observed)
        return output


def preprocess(path: str):
    import numpy as np
    from PIL import Image

    lanczos = getattr(Image, "Resampling", Image).LANCZOS
    with Image.open(path) as image:
        rgb = image.convert("RGB").resize((INPUT_SIZE, INPUT_SIZE), lanczos)
    pixels = np.asarray(rgb, dtype=np.float32)[:, :, ::-1]
    return np.ascontiguousarray(np.expand_dims(pixels, 0))


def predict_file(path: str) -> dict:
    started = time.perf_counter()
    batch = preprocess(path)
    preprocessed = time.perf_counter()
    output = run_inference(batch)
    inferred = time.perf_counter()
    result = tag_probabilities(STATE.tags, output.reshape(-1), GENERAL_THRESHOLD, CHARACTER_THRESHOLD)
    finished = time.perf_counter()
    timings = {"preprocess": round((preprocessed - started) * 1000.0, 3),
               "inference": round((inferred - preprocessed) * 1000.0, 3),
               "postprocess": round((finished - inferred) * 1000.0, 3),
               "total": round((finished - started) * 1000.0, 3)}
    result["timings_ms"] = timings
    STATE.last_timings = timings
    logger.info("Prediction timings (ms): preprocess=%.3f inference=%.3f postprocess=%.3f total=%.3f",
                timings["preprocess"], timings["inference"], timings["postprocess"], timings["total"])
    return result


def health() -> dict:
    state = STATE
    available = state.available_providers
    if not state.loaded:
        try:
            import onnxruntime as ort

            available = list(ort.get_available_providers())
        except Exception:
            available = []
    return {
        "status": "ok",
        "model_loaded": state.loaded,
        "requested_device": REQUESTED_DEVICE,
        "requested_provider": REQUESTED_DEVICE,
        "available_providers": available,
        "registered_providers": list(state.registered_providers),
        "execution_state": state.execution_state,
        "execution_verified": state.execution_state in ("cuda", "cpu", "mixed"),
        "active_provider": state.active_provider,
        "provider_node_counts": dict(state.node_counts),
        "provider_duration_ms": dict(state.durations),
        "last_timings_ms": state.last_timings,
        "provider_warning": state.provider_warning,
        "profile_warning": state.profile_warning,
        "model_identity": state.identity,
        "runtime_diagnostics": state.diagnostics if state.loaded else {},
        "cuda_failure": state.cuda_failure,
    }


# ---------------------------------------------------------------- strict CUDA diagnostic

def _timed_out_record(timeout: float, message: Optional[str] = None, probe=None, stdout="", stderr="",
                      highlights="") -> dict:
    record = {"status": "timed_out", "timeout_seconds": timeout, "exit_code": None}
    if message is not None:
        record["error"] = message
    record.update({"probe": probe, "stdout": stdout, "stderr": stderr, "highlights": highlights})
    return record


def run_probe(arguments: list, timeout: float) -> dict:
    command = [sys.executable, str(PROBE_SCRIPT), *arguments]
    environment = dict(os.environ, **PROBE_ENVIRONMENT)
    try:
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, env=environment, start_new_session=True)
    except Exception as exc:
        return {"status": "failed", "exit_code": None, "error": f"Failed to launch CUDA diagnostic: {exc}",
                "probe": None, "stdout": "", "stderr": "", "highlights": ""}
    timed_out = False
    try:
        out, err = process.communicate(timeout=max(timeout, 0.0))
    except subprocess.TimeoutExpired:
        timed_out = True
        with contextlib.suppress(OSError):
            os.killpg(process.pid, signal.SIGKILL)
        out, err = process.communicate()
    stdout, stderr = normalise_output(out or b""), normalise_output(err or b"")
    report = find_report(stdout)
    highlights = highlight_lines(stdout + "\n" + stderr)
    bounded_out, bounded_err = bound_text(stdout), bound_text(stderr)
    if timed_out:
        return _timed_out_record(round(timeout, 3), None, report, bounded_out, bounded_err, highlights)
    if report is None:
        return {"status": "invalid_output", "exit_code": process.returncode,
                "error": "CUDA diagnostic printed no JSON report", "probe": None, "stdout": bounded_out,
                "stderr": bounded_err, "highlights": highlights}
    return {"status": "completed" if process.returncode == 0 else "failed", "exit_code": process.returncode,
            "probe": report, "stdout": bounded_out, "stderr": bounded_err, "highlights": highlights}


def _cuda_nodes(report: Optional[dict]) -> int:
    execution = (report or {}).get("execution") or {}
    counts = execution.get("provider_node_counts") or {}
    try:
        return int(counts.get(CUDA_PROVIDER, 0) or 0)
    except (TypeError, ValueError):
        return 0


def run_diagnostic(model_path: Path) -> dict:
    deadline = time.monotonic() + DIAGNOSTIC_DEADLINE_SECONDS
    inventory = run_probe(["--inventory-only", "--debug-info"], INVENTORY_LIMIT_SECONDS)
    remaining = deadline - time.monotonic()
    if remaining <= 0:
        primary = _timed_out_record(0, "Runtime inventory consumed the diagnostic deadline")
    else:
        primary = run_probe([str(model_path), "--provider", "cuda", "--verbose", "--debug-info",
                             "--disable-wrapper-fallback"], remaining)
    report = primary.get("probe")
    if not isinstance(report, dict):
        return {"status": "failed", "exit_code": primary.get("exit_code"), "probe": None,
                "stdout": primary.get("stdout", ""), "stderr": primary.get("stderr", ""),
                "highlights": primary.get("highlights", ""), "inventory": inventory, "primary": primary,
                "strict_stage": None}
    strict = None
    execution = report.get("execution") or {}
    if execution.get("error") or _cuda_nodes(report) == 0:
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            strict = _timed_out_record(0, "Primary CUDA probe consumed the diagnostic deadline")
        else:
            strict = run_probe([str(model_path), "--provider", "cuda", "--verbose", "--debug-info",
                                "--disable-wrapper-fallback", "--disable-cpu-fallback"], remaining)
    verified = _cuda_nodes(report) >= 1
    exit_code = primary.get("exit_code")
    if not verified:
        if strict is not None and strict.get("exit_code") is None:
            exit_code = None
        elif strict is not None and strict.get("exit_code") != 0:
            exit_code = strict.get("exit_code")
        elif exit_code == 0:
            exit_code = 1
    highlights = "\n".join(text for text in (primary.get("highlights"), (strict or {}).get("highlights")) if text)
    return {"status": "completed" if primary.get("exit_code") == 0 and verified else "failed",
            "exit_code": exit_code, "probe": report, "stdout": primary.get("stdout", ""),
            "stderr": primary.get("stderr", ""), "highlights": highlight_lines(highlights), "inventory": inventory,
            "primary": primary, "strict_stage": strict}


# ---------------------------------------------------------------- web service

class PredictRequest(BaseModel):
    file_path: str
    image_id: Optional[int] = None


class SidecarTokenMiddleware:
    """When the platform set a sidecar secret, every request but GET /health must carry it."""

    def __init__(self, app):
        self.app = app

    async def __call__(self, scope, receive, send):
        token = os.environ.get(SIDECAR_TOKEN_ENV)
        if token and scope["type"] in ("http", "websocket") \
                and not (scope["type"] == "http" and scope.get("method") == "GET" and scope.get("path") == "/health"):
            given = b""
            for name, value in scope.get("headers") or []:
                if name.lower() == SIDECAR_TOKEN_HEADER:
                    given = value
                    break
            if not hmac.compare_digest(given, token.encode("utf-8")):
                if scope["type"] == "http":
                    await JSONResponse({"detail": "Invalid sidecar token"}, status_code=403)(scope, receive, send)
                else:
                    await send({"type": "websocket.close", "code": 1008})
                return
        await self.app(scope, receive, send)


app = FastAPI(title="Auto Tagger", docs_url=None, redoc_url=None, openapi_url=None)
app.add_middleware(SidecarTokenMiddleware)


@app.get("/health")
def get_health():
    return health()


@app.post("/predict")
def predict(request: PredictRequest):
    path = request.file_path
    if os.path.splitext(path)[1].lower() in VIDEO_EXTENSIONS:
        return {"tags": [], "rating": "pg", "rating_scores": {}, "skipped": True, "reason": "video_file"}
    if not os.path.isfile(path):
        raise HTTPException(status_code=404, detail="Image file not found")
    with _prediction_slots:
        try:
            if not ensure_model():
                raise HTTPException(status_code=503, detail="Tagger model not loaded. Check model directory.")
            return predict_file(path)
        except HTTPException:
            raise
        except Exception as exc:
            logger.exception("Prediction failed for %s: %s", path, exc)
            raise HTTPException(status_code=500, detail=str(exc))


@app.post("/runtime-diagnostic")
def runtime_diagnostic():
    model_path = STATE.model_path
    if model_path is None or not Path(model_path).is_file():
        raise HTTPException(status_code=503, detail="No loaded Auto Tagger model to probe")
    if not _diagnostic_lock.acquire(blocking=False):
        raise HTTPException(status_code=409, detail="CUDA diagnostic is already running")
    try:
        return run_diagnostic(Path(model_path))
    finally:
        _diagnostic_lock.release()
