import { BaseEdge, getBezierPath, useStore, type EdgeProps, type ReactFlowState } from '@xyflow/react';
import { memo, useMemo } from 'react';
import { clipCurve, viewRegion } from './edgeClip';

// The region as text, so that the edge draws again only when it changes.
const regionText = (s: ReactFlowState) => {
  const r = viewRegion(s.transform, s.width, s.height);
  return `${r.left} ${r.top} ${r.right} ${r.bottom}`;
};

// The graph view's own curved edge, cut off past the region around the view
// (see edgeClip): the same look on screen, with short dashed strokes.
export const GraphEdge = memo(function GraphEdge({
  id,
  sourceX,
  sourceY,
  targetX,
  targetY,
  sourcePosition,
  targetPosition,
  style,
  markerStart,
  markerEnd,
  interactionWidth,
}: EdgeProps) {
  const region = useStore(regionText);
  const d = useMemo(() => {
    const [path] = getBezierPath({ sourceX, sourceY, sourcePosition, targetX, targetY, targetPosition });
    const [left, top, right, bottom] = region.split(' ').map(Number) as [number, number, number, number];
    return clipCurve(path, { left, top, right, bottom });
  }, [sourceX, sourceY, sourcePosition, targetX, targetY, targetPosition, region]);
  return <BaseEdge id={id} path={d} style={style} markerStart={markerStart} markerEnd={markerEnd} interactionWidth={interactionWidth} />;
});
