// Error reporting comes first, before any page code runs.
import '../shared/report';
import '../shared/styles';
import { mount } from 'svelte';
import Opening from './Opening.svelte';
import './opening.css';

mount(Opening, { target: document.getElementById('app')! });
