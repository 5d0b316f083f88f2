// The optional WebGPU renderer: draws the page's three.js scene graph (meshes, instanced meshes,
// lines and line segments) with its own pipelines. Materials give colour, opacity, vertex
// colours, metalness and roughness, side, depth test and write and polygon offset; the light is
// the scene's hemisphere and directional lights, then ACES tone mapping and sRGB output, drawn
// with 4× multisampling. It has no environment map. The page asks for it by the address or the
// remembered choice and falls back to WebGL with the reason when this throws.

const SAMPLES = 4;
const OBJ_STRIDE = 256;   // dynamic uniform offsets are aligned to 256 bytes

const SHADER = /* wgsl */ `
struct Frame {
  viewProj: mat4x4f,
  camPos: vec4f,
  sky: vec4f,
  ground: vec4f,
  up: vec4f,
  sunDir: vec4f,
  sunCol: vec4f,
  misc: vec4f,          // exposure, tone mapping on
};
struct Obj {
  model: mat4x4f,
  color: vec4f,         // linear colour, opacity
  params: vec4f,        // metalness, roughness, vertex colours, lit
};
@group(0) @binding(0) var<uniform> F: Frame;
@group(1) @binding(0) var<uniform> O: Obj;

struct VIn {
  @location(0) pos: vec3f,
  @location(1) nrm: vec3f,
  @location(2) col: vec3f,
  @location(3) i0: vec4f,
  @location(4) i1: vec4f,
  @location(5) i2: vec4f,
  @location(6) i3: vec4f,
};
struct VOut {
  @builtin(position) clip: vec4f,
  @location(0) world: vec3f,
  @location(1) nrm: vec3f,
  @location(2) col: vec3f,
};

@vertex fn vs(v: VIn) -> VOut {
  let m = O.model * mat4x4f(v.i0, v.i1, v.i2, v.i3);
  let w = m * vec4f(v.pos, 1.0);
  var o: VOut;
  o.clip = F.viewProj * w;
  o.world = w.xyz;
  // Scaling keeps the direction of the normals the scene has (boxes, cylinders, tubes).
  o.nrm = (m * vec4f(v.nrm, 0.0)).xyz;
  o.col = v.col;
  return o;
}

const PI = 3.14159265;

fn aces(c0: vec3f) -> vec3f {
  let inM = mat3x3f(0.59719, 0.07600, 0.02840, 0.35458, 0.90834, 0.13383, 0.04823, 0.01566, 0.83777);
  let outM = mat3x3f(1.60475, -0.10208, -0.00327, -0.53108, 1.10813, -0.07276, -0.07367, -0.00605, 1.07602);
  var c = inM * (c0 / 0.6);
  c = (c * (c + 0.0245786) - 0.000090537) / (c * (0.983729 * c + 0.4329510) + 0.238081);
  return clamp(outM * c, vec3f(0.0), vec3f(1.0));
}

fn srgb(c: vec3f) -> vec3f {
  return select(1.055 * pow(c, vec3f(1.0 / 2.4)) - 0.055, c * 12.92, c <= vec3f(0.0031308));
}

@fragment fn fs(i: VOut, @builtin(front_facing) front: bool) -> @location(0) vec4f {
  var base = O.color.rgb;
  if (O.params.z > 0.5) { base = base * i.col; }
  var c = base;
  if (O.params.w > 0.5) {
    var n = normalize(i.nrm);
    if (!front) { n = -n; }
    let v = normalize(F.camPos.xyz - i.world);
    let l = normalize(F.sunDir.xyz);
    let h = normalize(l + v);
    let metal = O.params.x;
    let r = clamp(O.params.y, 0.04, 1.0);
    let diffuse = base * (1.0 - metal);
    let f0 = mix(vec3f(0.04), base, metal);
    let ndl = max(dot(n, l), 0.0);
    let ndv = max(dot(n, v), 0.001);
    let ndh = max(dot(n, h), 0.0);
    let a2 = r * r * r * r;
    let dd = ndh * ndh * (a2 - 1.0) + 1.0;
    let d = a2 / (PI * dd * dd);
    let k = (r + 1.0) * (r + 1.0) / 8.0;
    let g = 1.0 / ((ndl * (1.0 - k) + k) * (ndv * (1.0 - k) + k));
    let fr = f0 + (1.0 - f0) * pow(1.0 - max(dot(h, v), 0.0), 5.0);
    let hemi = mix(F.ground.rgb, F.sky.rgb, 0.5 * dot(n, F.up.xyz) + 0.5);
    c = (diffuse / PI + fr * d * g / 4.0) * F.sunCol.rgb * ndl + diffuse * hemi / PI + f0 * hemi * (1.0 - r) * 0.25 / PI;
  }
  if (F.misc.y > 0.5) { c = aces(c * F.misc.x); }
  return vec4f(srgb(clamp(c, vec3f(0.0), vec3f(1.0))), O.color.a);
}
`;

function srgbOf(v) {
  return v <= 0.0031308 ? v * 12.92 : 1.055 * Math.pow(v, 1 / 2.4) - 0.055;
}

export async function createRenderer(THREE, host) {
  if (typeof navigator === 'undefined' || !navigator.gpu) throw new Error('the browser has no WebGPU');
  const adapter = await navigator.gpu.requestAdapter();
  if (!adapter) throw new Error('the browser offers no WebGPU adapter');
  const device = await adapter.requestDevice();
  const canvas = document.createElement('canvas');
  const ctx = canvas.getContext('webgpu');
  if (!ctx) throw new Error('the canvas has no WebGPU context');
  const format = navigator.gpu.getPreferredCanvasFormat();
  ctx.configure({ device, format, alphaMode: 'opaque' });
  host.appendChild(canvas);
  return new GpuRenderer(THREE, device, ctx, canvas, format);
}

class GpuRenderer {
  constructor(THREE, device, ctx, canvas, format) {
    Object.assign(this, { THREE, device, ctx, format, domElement: canvas, pixelRatio: 1 });
    this.toneMapping = THREE.ACESFilmicToneMapping;
    this.toneMappingExposure = 1;
    this.outputColorSpace = THREE.SRGBColorSpace;
    this.module = device.createShaderModule({ code: SHADER });
    this.frameLayout = device.createBindGroupLayout({ entries: [{ binding: 0, visibility: GPUShaderStage.VERTEX | GPUShaderStage.FRAGMENT, buffer: { type: 'uniform' } }] });
    this.objLayout = device.createBindGroupLayout({ entries: [{ binding: 0, visibility: GPUShaderStage.VERTEX | GPUShaderStage.FRAGMENT, buffer: { type: 'uniform', hasDynamicOffset: true } }] });
    this.layout = device.createPipelineLayout({ bindGroupLayouts: [this.frameLayout, this.objLayout] });
    this.frameBuf = device.createBuffer({ size: 256, usage: GPUBufferUsage.UNIFORM | GPUBufferUsage.COPY_DST });
    this.frameGroup = device.createBindGroup({ layout: this.frameLayout, entries: [{ binding: 0, resource: { buffer: this.frameBuf } }] });
    this.objCap = 0;
    this.pipelines = new Map();
    this.geoms = new WeakMap();
    // Stand-ins for what a geometry lacks: one normal, one colour, one identity matrix, read
    // with a stride of 0 or as the single instance.
    this.noNormal = this.constBuffer(new Float32Array([0, 0, 1, 0]));
    this.noColor = this.constBuffer(new Float32Array([1, 1, 1, 0]));
    this.identity = this.constBuffer(new Float32Array([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]));
    this.size = [0, 0];
  }

  constBuffer(data) {
    const b = this.device.createBuffer({ size: data.byteLength, usage: GPUBufferUsage.VERTEX | GPUBufferUsage.COPY_DST });
    this.device.queue.writeBuffer(b, 0, data);
    return b;
  }

  setPixelRatio(r) { this.pixelRatio = r || 1; }
  getPixelRatio() { return this.pixelRatio; }

  setSize(w, h, style = true) {
    const cw = Math.max(1, Math.floor(w * this.pixelRatio)), ch = Math.max(1, Math.floor(h * this.pixelRatio));
    this.domElement.width = cw;
    this.domElement.height = ch;
    if (style) {
      this.domElement.style.width = w + 'px';
      this.domElement.style.height = h + 'px';
    }
    this.targets(cw, ch);
  }

  targets(w, h) {
    if (this.size[0] === w && this.size[1] === h && this.msaa) return;
    this.size = [w, h];
    if (this.msaa) this.msaa.destroy(), this.depth.destroy();
    this.msaa = this.device.createTexture({ size: [w, h], format: this.format, sampleCount: SAMPLES, usage: GPUTextureUsage.RENDER_ATTACHMENT });
    this.depth = this.device.createTexture({ size: [w, h], format: 'depth24plus', sampleCount: SAMPLES, usage: GPUTextureUsage.RENDER_ATTACHMENT });
  }

  pipeline(topology, normals, colours, m) {
    const tri = topology === 'triangle-list';
    const S = this.THREE;
    const cull = !tri || m.side === S.DoubleSide ? 'none' : m.side === S.BackSide ? 'front' : 'back';
    const blend = !!m.transparent;
    const depthTest = m.depthTest !== false, depthWrite = m.depthWrite !== false && !blend;
    const bias = tri && m.polygonOffset ? [Math.round(m.polygonOffsetUnits || 0), m.polygonOffsetFactor || 0] : [0, 0];
    const key = [topology, normals, colours, cull, blend, depthTest, depthWrite, bias].join();
    let p = this.pipelines.get(key);
    if (p) return p;
    const v3 = (loc, stride) => ({ arrayStride: stride, attributes: [{ shaderLocation: loc, offset: 0, format: 'float32x3' }] });
    p = this.device.createRenderPipeline({
      layout: this.layout,
      vertex: {
        module: this.module, entryPoint: 'vs',
        buffers: [v3(0, 12), v3(1, normals ? 12 : 0), v3(2, colours ? 12 : 0),
          { arrayStride: 64, stepMode: 'instance', attributes: [0, 1, 2, 3].map((k) => ({ shaderLocation: 3 + k, offset: 16 * k, format: 'float32x4' })) }],
      },
      fragment: {
        module: this.module, entryPoint: 'fs',
        targets: [{ format: this.format, blend: blend ? { color: { srcFactor: 'src-alpha', dstFactor: 'one-minus-src-alpha' }, alpha: { srcFactor: 'one', dstFactor: 'one-minus-src-alpha' } } : undefined }],
      },
      primitive: { topology, cullMode: cull, frontFace: 'ccw' },
      depthStencil: { format: 'depth24plus', depthWriteEnabled: depthWrite, depthCompare: depthTest ? 'less-equal' : 'always', depthBias: bias[0], depthBiasSlopeScale: bias[1] },
      multisample: { count: SAMPLES },
    });
    this.pipelines.set(key, p);
    return p;
  }

  // The GPU buffer of an attribute (or index), uploaded again when its version changed: only
  // the marked ranges when there are any.
  buffer(entry, name, attr, usage, itemSize) {
    let e = entry[name];
    if (e && e.attr !== attr) {
      e.buf.destroy();
      e = null;
    }
    const plain = attr.array && !attr.isInterleavedBufferAttribute && attr.itemSize === itemSize && !attr.normalized
      && (usage === GPUBufferUsage.INDEX || attr.array instanceof Float32Array);
    const data = () => {
      if (plain) return attr.array;
      const out = new Float32Array(attr.count * itemSize);
      for (let i = 0; i < attr.count; i++)
        for (let k = 0; k < itemSize; k++) out[i * itemSize + k] = attr.getComponent ? attr.getComponent(i, k) : [attr.getX(i), attr.getY(i), attr.getZ(i)][k];
      return out;
    };
    if (!e) {
      const arr = data();
      const size = (arr.byteLength + 3) & ~3;
      const buf = this.device.createBuffer({ size: Math.max(size, 4), usage: usage | GPUBufferUsage.COPY_DST });
      this.write(buf, arr, 0, arr.length);
      e = entry[name] = { attr, buf, version: attr.version, format: arr instanceof Uint16Array ? 'uint16' : 'uint32' };
      if (attr.clearUpdateRanges) attr.clearUpdateRanges();
      return e;
    }
    if (e.version !== attr.version) {
      const ranges = plain && attr.updateRanges && attr.updateRanges.length ? attr.updateRanges : null;
      const arr = data();
      if (ranges) for (const r of ranges) this.write(e.buf, arr, r.start, r.count);
      else this.write(e.buf, arr, 0, arr.length);
      e.version = attr.version;
      if (attr.clearUpdateRanges) attr.clearUpdateRanges();
    }
    return e;
  }

  write(buf, arr, start, count) {
    const B = arr.BYTES_PER_ELEMENT;
    let from = start * B, to = Math.min(arr.length, start + count) * B;
    from &= ~3;
    to = Math.min((to + 3) & ~3, buf.size);
    if (to <= from) return;
    if ((arr.byteOffset + from) % 4 === 0 && to <= arr.byteLength) {
      this.device.queue.writeBuffer(buf, from, arr.buffer, arr.byteOffset + from, to - from);
    } else {
      const copy = new Uint8Array(to - from);
      copy.set(new Uint8Array(arr.buffer, arr.byteOffset + from, Math.min(to, arr.byteLength) - from));
      this.device.queue.writeBuffer(buf, from, copy);
    }
  }

  geometryEntry(g) {
    let e = this.geoms.get(g);
    if (!e) {
      e = {};
      this.geoms.set(g, e);
      if (g.addEventListener) g.addEventListener('dispose', () => {
        for (const k of Object.keys(e)) e[k].buf.destroy();
        this.geoms.delete(g);
      });
    }
    return e;
  }

  render(scene, camera) {
    const S = this.THREE;
    const dev = this.device;
    if (!this.msaa) this.targets(this.domElement.width, this.domElement.height);
    scene.updateMatrixWorld();
    if (camera.parent === null) camera.updateMatrixWorld();

    // Lights: the first hemisphere and directional light.
    let hemi = null, sun = null;
    scene.traverseVisible((o) => {
      if (o.isHemisphereLight && !hemi) hemi = o;
      if (o.isDirectionalLight && !sun) sun = o;
    });
    const f = new Float32Array(44);
    // three's projection is for a depth of −1 … 1; WebGPU's is 0 … 1.
    const zfix = new S.Matrix4().set(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0.5, 0.5, 0, 0, 0, 1);
    f.set(zfix.multiply(camera.projectionMatrix).multiply(camera.matrixWorldInverse).elements, 0);
    const cp = new S.Vector3().setFromMatrixPosition(camera.matrixWorld);
    f.set([cp.x, cp.y, cp.z, 1], 16);
    if (hemi) {
      const k = hemi.intensity * Math.PI;
      f.set([hemi.color.r * k, hemi.color.g * k, hemi.color.b * k, 1], 20);
      f.set([hemi.groundColor.r * k, hemi.groundColor.g * k, hemi.groundColor.b * k, 1], 24);
      const up = new S.Vector3(0, 1, 0);
      f.set([up.x, up.y, up.z, 0], 28);
    }
    if (sun) {
      const d = new S.Vector3().setFromMatrixPosition(sun.matrixWorld).sub(new S.Vector3().setFromMatrixPosition(sun.target.matrixWorld)).normalize();
      f.set([d.x, d.y, d.z, 0], 32);
      f.set([sun.color.r * sun.intensity, sun.color.g * sun.intensity, sun.color.b * sun.intensity, 1], 36);
    }
    f.set([this.toneMappingExposure, this.toneMapping === S.NoToneMapping ? 0 : 1, 0, 0], 40);
    dev.queue.writeBuffer(this.frameBuf, 0, f);

    // What to draw: opaque first, then transparent.
    const items = [];
    scene.traverseVisible((o) => {
      if (!(o.isMesh || o.isLine) || !o.geometry || !o.material) return;
      const m = Array.isArray(o.material) ? o.material[0] : o.material;
      if (!m || m.visible === false) return;
      const pos = o.geometry.attributes.position;
      if (!pos || !pos.count) return;
      items.push({ o, m });
    });
    items.sort((a, b) => (a.m.transparent ? 1 : 0) - (b.m.transparent ? 1 : 0));

    if (items.length > this.objCap) {
      if (this.objBuf) this.objBuf.destroy();
      this.objCap = Math.max(64, items.length * 2);
      this.objBuf = dev.createBuffer({ size: this.objCap * OBJ_STRIDE, usage: GPUBufferUsage.UNIFORM | GPUBufferUsage.COPY_DST });
      this.objGroup = dev.createBindGroup({ layout: this.objLayout, entries: [{ binding: 0, resource: { buffer: this.objBuf, size: 96 } }] });
    }
    const objData = new Float32Array((items.length * OBJ_STRIDE) / 4);
    items.forEach(({ o, m }, n) => {
      const at = (n * OBJ_STRIDE) / 4;
      objData.set(o.matrixWorld.elements, at);
      const c = m.color || { r: 1, g: 1, b: 1 };
      objData.set([c.r, c.g, c.b, m.opacity ?? 1], at + 16);
      objData.set([m.metalness ?? 0, m.roughness ?? 1, m.vertexColors ? 1 : 0, o.isMesh && !m.isMeshBasicMaterial ? 1 : 0], at + 20);
    });
    if (items.length) dev.queue.writeBuffer(this.objBuf, 0, objData);

    const bg = scene.background && scene.background.isColor ? scene.background : { r: 0, g: 0, b: 0 };
    const enc = dev.createCommandEncoder();
    const pass = enc.beginRenderPass({
      colorAttachments: [{ view: this.msaa.createView(), resolveTarget: this.ctx.getCurrentTexture().createView(), loadOp: 'clear', storeOp: 'discard',
        clearValue: { r: srgbOf(bg.r), g: srgbOf(bg.g), b: srgbOf(bg.b), a: 1 } }],
      depthStencilAttachment: { view: this.depth.createView(), depthLoadOp: 'clear', depthClearValue: 1, depthStoreOp: 'discard' },
    });
    pass.setBindGroup(0, this.frameGroup);
    items.forEach(({ o, m }, n) => {
      const g = o.geometry;
      const e = this.geometryEntry(g);
      const topology = o.isMesh ? 'triangle-list' : o.isLineSegments ? 'line-list' : 'line-strip';
      const A = g.attributes;
      const V = GPUBufferUsage.VERTEX;
      const pos = this.buffer(e, 'position', A.position, V, 3);
      const nrm = o.isMesh && A.normal ? this.buffer(e, 'normal', A.normal, V, 3) : null;
      const col = m.vertexColors && A.color ? this.buffer(e, 'color', A.color, V, 3) : null;
      let inst = this.identity, count = 1;
      if (o.isInstancedMesh) {
        inst = this.buffer(this.geometryEntry(o.instanceMatrix), 'm', o.instanceMatrix, V, 16).buf;
        count = o.count;
      }
      if (!count) return;
      pass.setPipeline(this.pipeline(topology, !!nrm, !!col, m));
      pass.setBindGroup(1, this.objGroup, [n * OBJ_STRIDE]);
      pass.setVertexBuffer(0, pos.buf);
      pass.setVertexBuffer(1, nrm ? nrm.buf : this.noNormal);
      pass.setVertexBuffer(2, col ? col.buf : this.noColor);
      pass.setVertexBuffer(3, inst);
      const range = g.drawRange;
      if (g.index) {
        const idx = this.buffer(e, 'index', g.index, GPUBufferUsage.INDEX, 1);
        const first = Math.max(0, range.start), last = Math.min(g.index.count, range.count === Infinity ? g.index.count : first + range.count);
        if (last <= first) return;
        pass.setIndexBuffer(idx.buf, idx.format);
        pass.drawIndexed(last - first, count, first);
      } else {
        const first = Math.max(0, range.start), last = Math.min(A.position.count, range.count === Infinity ? A.position.count : first + range.count);
        if (last <= first) return;
        pass.draw(last - first, count, first);
      }
    });
    pass.end();
    dev.queue.submit([enc.finish()]);
  }
}
